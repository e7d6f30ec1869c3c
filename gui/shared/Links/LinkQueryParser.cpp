#include "gui/shared/Links/LinkQueryParser.h"

#include "krel_url.h"

namespace Rurezizer {

krel::string LinkQuery::parameter(krel::array_const_ref<char> key) const {
    const krel::string* value = parameters.find(key);
    return value != nullptr ? *value : krel::string();
}

LinkQuery LinkQueryParser::parse(krel::array_const_ref<char> text) {
    LinkQueryParser parser;
    parser.reset();
    for (const char c : text)
        parser.feed(static_cast<unsigned char>(c));
    parser.feed(endMark);
    return std::move(parser._result);
}

void LinkQueryParser::reset() {
    _state = Base;
    _result = LinkQuery();
    _key.clear();
    _value.clear();
}

// The moderation links write a plus sign as "%2B" and deep links carry numbers such as "+4930...":
// "+" is read literally, never as a space.
void LinkQueryParser::store() {
    krel::string key;
    krel::string value;
    krel::url::append_decoded(key, _key.view());
    krel::url::append_decoded(value, _value.view());
    _result.parameters.set(std::move(key), std::move(value));
}

void LinkQueryParser::feed(std::int32_t c) {
    const auto append = [c](krel::string& to) { to.push_back(static_cast<char>(c)); };
    switch (_state) {
    case Base:
        if (c == endMark)
            _state = Done;
        else if (c == '?')
            _state = Key;
        else
            append(_result.base);
        break;
    case Key:
        if (c == endMark) {
            store();
            _state = Done;
        } else if (c == '&') {
            if (_key.empty()) {
                append(_key);
            } else {
                store();
                _key.clear();
            }
        } else if (c == '#') {
            if (!_key.empty())
                store();
            _state = Fragment;
        } else if (c == '=') {
            _state = Value;
        } else {
            append(_key);
        }
        break;
    case Value:
        if (c == endMark) {
            store();
            _state = Done;
        } else if (c == '#') {
            if (!_key.empty())
                store();
            _state = Fragment;
        } else if (c == '&') {
            if (!_key.empty())
                store();
            // A value without a key is dropped whole: left in the buffer it would begin the next
            // parameter's value ("?=x&a=1" giving "x1" for "a").
            _key.clear();
            _value.clear();
            _state = Key;
        } else {
            append(_value);
        }
        break;
    case Fragment:
        if (c == endMark)
            _state = Done;
        else
            append(_result.fragment);
        break;
    default:
        break;
    }
    if (_state == Done)
        _result.parsed = true;
}

} // namespace Rurezizer
