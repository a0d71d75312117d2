/*
 * Sends window close requests, takes stack dumps through gdb and gathers a child's output into
 * searchable lines. Each log query first calls Read(), which adds only what came since the last
 * one, so callers poll by asking again. Lines stay in m_lines once complete, so a step found once
 * is found on later calls too.
 */
#include "E2eSupport.h"

#include "OutputFixtures.h"

#include <QFile>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace e2etest {

namespace {
const QString kStep = QStringLiteral("e2e: ");
}

bool CloseWindow(const std::string& display, uint32_t window)
{
    // xcb_connect does not return null on failure; the error check below finds a broken
    // connection.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    auto atom = [c](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    };
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = atom("WM_PROTOCOLS");
    e.data.data32[0] = atom("WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    // Wait for the server to take the request: a connection closed right after its last write
    // can lose it when the server sees the hang-up first.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e)));
    // Both tests are needed: a lost connection can leave the request check without an error to
    // return.
    const bool sent = !xcb_connection_has_error(c) && !error;
    free(error);
    xcb_disconnect(c);
    return sent;
}

std::string ThreadStacks(qint64 pid)
{
    const outtest::ProcessResult r = outtest::RunProcess(
        "gdb", {"-p", QString::number(pid), "-batch", "-nx", "-ex", "thread apply all bt"}, 60000);
    return r.finished ? r.out.toStdString() : std::string("(gdb did not answer)");
}

bool StepLog::Has(const QString& prefix)
{
    return HasLine(kStep + prefix);
}

QString StepLog::Value(const QString& prefix)
{
    Read();
    // The oldest match wins: "e2e: window 42" asked for "window " gives "42".
    for (const QString& l : m_lines)
        if (l.startsWith(kStep + prefix))
            return l.mid(kStep.size() + prefix.size()).trimmed();
    return QString();
}

bool StepLog::HasLine(const QString& prefix)
{
    Read();
    return std::any_of(m_lines.begin(), m_lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
}

QString StepLog::All()
{
    Read();
    return m_lines.join('\n');
}

void StepLog::Read()
{
    if (m_process) {
        m_pending += m_process->readAllStandardOutput();
    } else {
        QFile file(m_stepsFile);
        // A file not there yet is no error; the next call tries again from the same offset.
        if (file.open(QIODevice::ReadOnly) && file.seek(m_fileOffset)) {
            const QByteArray more = file.readAll();
            m_fileOffset += more.size();
            m_pending += more;
        }
    }
    int nl;
    // Only whole lines are decoded, so a UTF-8 character split between two reads stays intact:
    // "e2e: rea" waits in m_pending until "dy\n" arrives.
    while ((nl = m_pending.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_pending.left(nl));
        m_pending.remove(0, nl + 1);
    }
}

}  // namespace e2etest
