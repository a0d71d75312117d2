#pragma once
// Values carried by socket.io events and acknowledgements: a JSON value tree plus a binary kind
// whose bytes travel as a separate websocket frame. Values are shared by pointer and never
// modified once handed to a packet or a listener, so they cross threads without locks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sio {

class message {
public:
    enum flag {
        kind_int = 0,
        kind_double = 1,
        kind_string = 2,
        kind_binary = 3,
        kind_array = 4,
        kind_object = 5,
        kind_bool = 6,
        kind_null = 7,
    };

    using ptr = std::shared_ptr<message>;
    class list;

    virtual ~message() = default;

    flag get_flag() const { return m_flag; }

    // Reads of the wrong kind answer with false, 0, 0.0 or an empty value. The modifiable
    // container fallbacks are per thread and emptied on every call, so a write into one is
    // gone at the next call and two threads never share one.
    virtual bool get_bool() const;
    virtual int64_t get_int() const;
    virtual double get_double() const;
    virtual const std::string& get_string() const;
    virtual const std::shared_ptr<const std::string>& get_binary() const;
    virtual std::vector<ptr>& get_vector();
    virtual const std::vector<ptr>& get_vector() const;
    virtual std::map<std::string, ptr>& get_map();
    virtual const std::map<std::string, ptr>& get_map() const;

protected:
    explicit message(flag f) : m_flag(f) {}

private:
    const flag m_flag;
};

class int_message : public message {
public:
    static message::ptr create(int64_t v) { return message::ptr(new int_message(v)); }
    int64_t get_int() const override { return m_value; }
    double get_double() const override { return static_cast<double>(m_value); }

protected:
    explicit int_message(int64_t v) : message(kind_int), m_value(v) {}

private:
    const int64_t m_value;
};

class double_message : public message {
public:
    static message::ptr create(double v) { return message::ptr(new double_message(v)); }
    double get_double() const override { return m_value; }

protected:
    explicit double_message(double v) : message(kind_double), m_value(v) {}

private:
    const double m_value;
};

class string_message : public message {
public:
    static message::ptr create(const std::string& v) { return message::ptr(new string_message(v)); }
    static message::ptr create(std::string&& v) { return message::ptr(new string_message(std::move(v))); }
    const std::string& get_string() const override { return m_value; }

protected:
    explicit string_message(const std::string& v) : message(kind_string), m_value(v) {}
    explicit string_message(std::string&& v) : message(kind_string), m_value(std::move(v)) {}

private:
    const std::string m_value;
};

class binary_message : public message {
public:
    static message::ptr create(const std::shared_ptr<const std::string>& v)
    {
        return message::ptr(new binary_message(v));
    }
    const std::shared_ptr<const std::string>& get_binary() const override { return m_value; }

protected:
    explicit binary_message(const std::shared_ptr<const std::string>& v) : message(kind_binary), m_value(v) {}

private:
    const std::shared_ptr<const std::string> m_value;
};

class array_message : public message {
public:
    static message::ptr create() { return message::ptr(new array_message()); }
    std::vector<ptr>& get_vector() override { return m_value; }
    const std::vector<ptr>& get_vector() const override { return m_value; }

protected:
    array_message() : message(kind_array) {}

private:
    std::vector<ptr> m_value;
};

class object_message : public message {
public:
    static message::ptr create() { return message::ptr(new object_message()); }
    std::map<std::string, ptr>& get_map() override { return m_value; }
    const std::map<std::string, ptr>& get_map() const override { return m_value; }

protected:
    object_message() : message(kind_object) {}

private:
    std::map<std::string, ptr> m_value;
};

class bool_message : public message {
public:
    static message::ptr create(bool v) { return message::ptr(new bool_message(v)); }
    bool get_bool() const override { return m_value; }

protected:
    explicit bool_message(bool v) : message(kind_bool), m_value(v) {}

private:
    const bool m_value;
};

class null_message : public message {
public:
    static message::ptr create() { return message::ptr(new null_message()); }

protected:
    null_message() : message(kind_null) {}
};

// The argument list of an event or an acknowledgement. Empty pointers are never stored.
class message::list {
public:
    list() = default;
    list(const message::ptr& m)  // NOLINT: implicit, a single value is a one-element list
    {
        push(m);
    }
    list(const std::vector<message::ptr>& v)  // NOLINT
    {
        m_vector.reserve(v.size());
        for (const auto& m : v)
            push(m);
    }
    list(const list&) = default;
    list(list&&) noexcept = default;
    list& operator=(const list&) = default;
    list& operator=(list&&) noexcept = default;

    void push(const message::ptr& m)
    {
        if (m)
            m_vector.push_back(m);
    }
    size_t size() const { return m_vector.size(); }
    message::ptr& operator[](size_t i) { return m_vector[i]; }
    const message::ptr& operator[](size_t i) const { return m_vector[i]; }
    message::ptr& at(size_t i) { return m_vector.at(i); }
    const message::ptr& at(size_t i) const { return m_vector.at(i); }

    // The JSON array of an emitted event: the name, then the arguments (shared, not copied).
    message::ptr to_array_message(const std::string& event_name) const;
    // The JSON array of an acknowledgement: the arguments.
    message::ptr to_array_message() const;

private:
    std::vector<message::ptr> m_vector;
};

}  // namespace sio
