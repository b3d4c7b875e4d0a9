#include "panel/PanelStream.h"

#include <cstring>

namespace Telvar::Panel::Network {

void PanelStream::append(const char* bytes, std::size_t count) {
    const void* zero = std::memchr(bytes, 0, count);
    if (zero) count = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
    buffer.append(bytes, count);
}

bool PanelStream::next(std::string& message) {
    if (cut(message)) return true;
    if (buffer.size() >= maxBuffered) buffer.clear();
    return false;
}

bool PanelStream::cut(std::string& message) {
    std::size_t declaration = buffer.find("<?xml");
    if (declaration != std::string::npos && declaration > 0) {
        // A whole message ahead of the declaration arrived in the same read as the next one;
        // only what is no message is garbage.
        if (cutElement(0, declaration, message)) return true;
        buffer.erase(0, declaration);
        declaration = 0;
    }
    std::size_t start = 0;
    if (declaration != std::string::npos) {
        start = buffer.find('>');
        if (start == std::string::npos) return false;
    }
    return cutElement(start, std::string::npos, message);
}

bool PanelStream::cutElement(std::size_t from, std::size_t limit, std::string& message) {
    const std::size_t open = buffer.find('<', from);
    if (open == std::string::npos || open >= limit) return false;
    const std::size_t close = buffer.find('>', open + 1);
    if (close == std::string::npos || close >= limit) return false;
    std::size_t end = close + 1;
    if (buffer[close - 1] != '/') {
        std::string endTag = "</" + buffer.substr(open + 1, close - open - 1) + ">";
        // Searched only after the start tag, so text inside a declaration can never pass for the
        // end of a message that starts later.
        const std::size_t found = buffer.find(endTag, end);
        if (found == std::string::npos || found + endTag.size() > limit) return false;
        end = found + endTag.size();
    }
    message.assign(buffer, open, end - open);
    buffer.erase(0, end);
    return true;
}

}  // namespace Telvar::Panel::Network
