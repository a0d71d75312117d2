/*
 * A minimal loopback HTTP server that answers every request with one fixed body, or in kHang mode
 * accepts connections and never replies. The constructor binds the socket and starts a thread; Run
 * accepts clients there one at a time and Serve records the request head before it sends the
 * reply. Waits are cut into 50 ms polls so the destructor's stop flag is noticed soon.
 */
#include "TinyHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace mediatest {

TinyHttpServer::TinyHttpServer(Mode mode, std::string body, std::string contentType, int port)
    : m_mode(mode), m_body(std::move(body)), m_contentType(std::move(contentType))
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return;
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the system picks a free port, and getsockname below reads back which one.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return;
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
}

TinyHttpServer::~TinyHttpServer()
{
    // The flag must be set before the join, or Run would not leave its loop. After the join
    // nothing else uses m_held, so it needs no lock.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_held)
        ::close(fd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

std::vector<std::string> TinyHttpServer::requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void TinyHttpServer::Run()
{
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_accepted;
        // Held sockets stay open until destruction, so the client sees a silent server and not a
        // closed connection.
        if (m_mode == Mode::kHang) {
            m_held.push_back(fd);
            continue;
        }
        Serve(fd);
        ::close(fd);
    }
}

void TinyHttpServer::Serve(int fd)
{
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the headers; the 64 KiB limit stops a client that never
    // sends one.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !m_stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        head.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(head);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + m_contentType +
                        "\r\nContent-Length: " + std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += m_body;
    size_t sent = 0;
    while (sent < reply.size() && !m_stop) {
        // send may take only part of the reply, so the loop goes on from sent. MSG_NOSIGNAL turns
        // a closed peer into an error return; SIGPIPE would end the test process.
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace mediatest
