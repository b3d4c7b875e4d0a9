// Cuts the byte stream of a panel's TCP session into XML message texts. Panels write their
// documents back to back with no length prefix, so a message ends at the closing tag of its root
// (or at a self-closing root tag). Bytes come from a device on the site network: garbage before a
// declaration is dropped (a whole message there is kept), and a buffer that reaches the limit
// without yielding a message is cleared, so the buffer never grows beyond the limit plus one read.
// Plain value, no locking: the panel connection guards it with its own lock.
#pragma once

#include <cstddef>
#include <string>

namespace Telvar::Panel::Network {

class PanelStream {
public:
    static constexpr std::size_t maxBuffered = 10000;

    // Appends received bytes up to the first zero byte (the rest of the read is dropped, as the
    // text protocol never carries one).
    void append(const char* bytes, std::size_t count);

    // Moves the next complete message text into message and returns true. Returns false when no
    // complete message is buffered; a buffer of maxBuffered bytes or more is then cleared.
    bool next(std::string& message);

    void clear() { buffer.clear(); }
    const std::string& buffered() const { return buffer; }

private:
    bool cut(std::string& message);
    // Cuts the first element that starts at or after `from` and ends at or before `limit`.
    bool cutElement(std::size_t from, std::size_t limit, std::string& message);

    std::string buffer;
};

}  // namespace Telvar::Panel::Network
