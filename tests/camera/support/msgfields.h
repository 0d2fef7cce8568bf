// Building one message with a writer and reading its top-level fields back, for the codec tests.
#pragma once

#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cameratest {

// A writer holding one finished message (object root) whose fields fill() added.
class BuiltMsg {
public:
    BuiltMsg(uint16_t id, const std::function<bool(msgwriter_t&)>& fill)
    {
        msgwriter_init(m_writer);
        msgwriter_lock(m_writer);
        ok = msgwriter_begin(m_writer, id, MSGDATATYPE_Object) && fill(m_writer) && msgwriter_end(m_writer, &msg);
    }
    ~BuiltMsg()
    {
        msgwriter_unlock(m_writer);
        msgwriter_free(m_writer);
    }
    BuiltMsg(const BuiltMsg&) = delete;
    BuiltMsg& operator=(const BuiltMsg&) = delete;

    const msgdata_t* root() const { return msg ? msg_data(msg) : nullptr; }

    // The field ids of the children of a container (the root by default), in order.
    std::vector<uint16_t> fields(const msgdata_t* container = nullptr) const
    {
        std::vector<uint16_t> out;
        if (!container)
            container = root();
        for (const msgdata_t* c = msgdata_next(container, nullptr); c; c = msgdata_next(container, c))
            out.push_back(msgdata_field(c));
        return out;
    }

    std::string str(uint16_t field, const msgdata_t* container = nullptr) const
    {
        string_t s;
        string_init(&s);
        EXPECT_TRUE(msgdata_find_str(container ? container : root(), nullptr, field, &s)) << "field " << field;
        return std::string(s.cstr, size_t(s.length));
    }

    bool ok = false;
    msg_t* msg = nullptr;

private:
    msgwriter_t m_writer;
};

}  // namespace cameratest
