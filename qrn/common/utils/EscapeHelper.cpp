#include "qrn/common/utils/EscapeHelper.h"

#include <cctype>
#include <stdexcept>

namespace {

bool endsValue(const std::string& s, size_t tagPos, const std::string& endTag) {
    if (std::isspace(static_cast<unsigned char>(endTag.back()))) {
        return true;
    }
    const size_t next = tagPos + endTag.size();
    if (next >= s.size()) {
        return true;
    }
    const char c = s[next];
    return std::isspace(static_cast<unsigned char>(c)) || c == '>' || c == '/';
}

// End of the value that starts at `start`: see maskPassword.
size_t findValueEnd(const std::string& s, size_t start, const std::string& endTag) {
    if (endTag.empty()) {
        return s.size();
    }
    const size_t first = s.find(endTag, start);
    if (first == std::string::npos) {
        return s.size();
    }
    for (size_t p = first; p != std::string::npos; p = s.find(endTag, p + 1)) {
        if (endsValue(s, p, endTag)) {
            return p;
        }
    }
    return first;
}

}  // namespace

std::string EscapeHelper::maskSecrets(const std::string& text) {
    static const std::string key = "password";
    std::string r = text;
    std::string lowered = text;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The SAP scripts' parameters spell it "PASSWD" (SRC_USER_PASSWD and the like).
    for (const std::string& word : {key, std::string("passwd")}) {
        for (size_t p = lowered.find(word); p != std::string::npos; p = lowered.find(word, p + 1)) {
            size_t i = p + word.size();
            // Blanks may stand around the separator: XML allows them around "=", and the option
            // reader trims the key before "#".
            while (i < r.size() && std::isspace(static_cast<unsigned char>(r[i]))) ++i;
            if (i >= r.size() || (r[i] != '=' && r[i] != '#')) continue;
            const char sep = r[i++];
            if (sep == '=')
                while (i < r.size() && std::isspace(static_cast<unsigned char>(r[i]))) ++i;
            size_t end;
            if (sep == '=' && i < r.size() && (r[i] == '"' || r[i] == '\'')) {
                // A quote inside the value does not end it: see maskPassword.
                end = findValueEnd(r, i + 1, std::string(1, r[i]));
                ++i;
            } else if (sep == '=') {
                end = i;
                while (end < r.size() && !std::isspace(static_cast<unsigned char>(r[end]))) ++end;
            } else {
                // "||" is a "|" inside the value, as the option reader splits it.
                end = r.find('|', i);
                while (end != std::string::npos && end + 1 < r.size() && r[end + 1] == '|')
                    end = r.find('|', end + 2);
            }
            if (end == std::string::npos) end = r.size();
            for (size_t k = i; k < end; ++k) r[k] = '*';
            p = end;
        }
    }
    // An element whose name ends in "password" holds its secret as text.
    for (size_t p = lowered.find(key); p != std::string::npos; p = lowered.find(key, p + 1)) {
        size_t nameStart = p;
        while (nameStart > 0 && (std::isalnum(static_cast<unsigned char>(r[nameStart - 1])) ||
                                 r[nameStart - 1] == '_' || r[nameStart - 1] == '-' || r[nameStart - 1] == ':'))
            --nameStart;
        const size_t nameEnd = p + key.size();
        if (nameStart == 0 || r[nameStart - 1] != '<' || nameEnd >= r.size()) continue;
        const char after = r[nameEnd];
        if (after != '>' && !std::isspace(static_cast<unsigned char>(after))) continue;
        const size_t close = r.find('>', nameEnd);
        if (close == std::string::npos || r[close - 1] == '/') continue;
        size_t end = r.find('<', close + 1);
        if (end == std::string::npos) end = r.size();
        for (size_t k = close + 1; k < end; ++k) r[k] = '*';
        p = end;
    }
    // The text of an element the appliance marks as secret ("type" "encrypt"), whatever
    // the element's name: the option sets hold such a value only encrypted.
    for (size_t at = r.find("type"); at != std::string::npos; at = r.find("type", at + 4)) {
        if (at == 0 || !std::isspace(static_cast<unsigned char>(r[at - 1]))) continue;
        size_t i = at + 4;
        while (i < r.size() && std::isspace(static_cast<unsigned char>(r[i]))) ++i;
        if (i >= r.size() || r[i] != '=') continue;
        ++i;
        while (i < r.size() && std::isspace(static_cast<unsigned char>(r[i]))) ++i;
        if (i >= r.size() || (r[i] != '"' && r[i] != '\'')) continue;
        const char quote = r[i];
        if (r.compare(i + 1, 7, "encrypt") != 0 || i + 8 >= r.size() || r[i + 8] != quote) continue;
        const size_t close = r.find('>', i + 9);
        if (close == std::string::npos || r[close - 1] == '/') continue;
        size_t end = r.find('<', close + 1);
        if (end == std::string::npos) end = r.size();
        for (size_t k = close + 1; k < end; ++k) r[k] = '*';
        at = end;
    }
    return r;
}

bool isOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

std::string EscapeHelper::escapeChars(const std::string& original, const std::string& charsToEscape,
                                      char escapeChar) {
    std::string r;
    r.reserve(original.size());
    for (char c : original) {
        if (charsToEscape.find(c) != std::string::npos) {
            r.push_back(escapeChar);
        }
        r.push_back(c);
    }
    return r;
}

std::string EscapeHelper::escapeApostrophe(const std::string& criteria) {
    return escapeChars(criteria, "'", '\'');
}

std::string EscapeHelper::maskPassword(const std::string& originalStr, const std::string& startTag,
                                       const std::string& endTag) {
    std::string r = originalStr;
    if (startTag.empty()) {
        return r;
    }
    size_t p = r.find(startTag);
    while (p != std::string::npos) {
        const size_t start = p + startTag.size();
        const size_t end = findValueEnd(r, start, endTag);
        for (size_t i = start; i < end; ++i) {
            r[i] = '*';
        }
        p = r.find(startTag, end);
    }
    return r;
}

std::string EscapeHelper::shellQuote(const std::string& value) {
    std::string r;
    r.reserve(value.size() + 2);
    r.push_back('\'');
    for (char c : value) {
        if (c == '\'') {
            r += "'\\''";
        } else {
            r.push_back(c);
        }
    }
    r.push_back('\'');
    return r;
}

std::string EscapeHelper::regexLiteral(const std::string& text, char delimiter) {
    // A bracket expression holds its character literally in basic and extended
    // expressions alike, where a backslash before + ? ( ) { } | would make a GNU basic
    // expression treat them as operators.
    static const std::string bracketed = ".[*$+?(){}|";
    std::string r;
    r.reserve(text.size() * 2);
    for (char c : text) {
        if (delimiter != '\0' && c == delimiter) {
            r.push_back('\\');
            r.push_back(c);
        } else if (c == '\n') {
            r += "\\n";
        } else if (c == '\\' || c == '^') {
            r.push_back('\\');
            r.push_back(c);
        } else if (bracketed.find(c) != std::string::npos) {
            r.push_back('[');
            r.push_back(c);
            r.push_back(']');
        } else {
            r.push_back(c);
        }
    }
    return r;
}

void EscapeHelper::appendchar2hex(char dec, std::string& r) {
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char b = static_cast<unsigned char>(dec);
    r.push_back(digits[b >> 4]);
    r.push_back(digits[b & 0x0f]);
}

std::string EscapeHelper::escapeSpecialChars(const std::string& c) {
    static const std::string special = ":&$*?\"<>|";
    std::string r;
    r.reserve(c.size());
    for (char ch : c) {
        if (special.find(ch) != std::string::npos) {
            r.push_back('%');
            appendchar2hex(ch, r);
        } else {
            r.push_back(ch);
        }
    }
    return r;
}

std::string EscapeHelper::escapeSlash(const std::string& str) {
    return replaceInvalidChars(str, "/", '_');
}

std::string EscapeHelper::escapeBackSlash(const std::string& str) {
    return replaceInvalidChars(str, "\\", '_');
}

std::string EscapeHelper::replaceInvalidChars(const std::string& orignalString,
                                              std::string charsToReplace, char replacementChar) {
    std::string r = orignalString;
    for (char& ch : r) {
        if (charsToReplace.find(ch) != std::string::npos) {
            ch = replacementChar;
        }
    }
    return r;
}

std::string EscapeHelper::escapeFilename(const std::string& input, unsigned int flags) {
    std::string r;
    r.reserve(input.size());
    for (char c : input) {
        if ((flags & NEWLINE) && c == '\n') {
            r += "\\n";
        } else if ((flags & BACKSLASH) && c == '\\') {
            r += "\\\\";
        } else if ((flags & TAB) && c == '\t') {
            r += "\\t";
        } else {
            r.push_back(c);
        }
    }
    return r;
}

std::string EscapeHelper::unescapeFilename(const std::string& input, unsigned int flags) {
    std::string r;
    r.reserve(input.size());
    size_t i = 0;
    while (i < input.size()) {
        const char c = input[i];
        if (c != '\\') {
            r.push_back(c);
            ++i;
            continue;
        }
        const char next = (i + 1 < input.size()) ? input[i + 1] : '\0';
        const bool hasNext = i + 1 < input.size();
        if (hasNext && next == 'n' && (flags & NEWLINE)) {
            r.push_back('\n');
            i += 2;
        } else if (hasNext && next == '\\' && (flags & BACKSLASH)) {
            r.push_back('\\');
            i += 2;
        } else if (hasNext && next == 't' && (flags & TAB)) {
            r.push_back('\t');
            i += 2;
        } else if (hasNext && isOctalDigit(next) && (flags & OCTAL)) {
            unsigned int value = 0;
            size_t j = i + 1;
            while (j < input.size() && j < i + 4 && isOctalDigit(input[j])) {
                value = value * 8 + static_cast<unsigned int>(input[j] - '0');
                ++j;
            }
            r.push_back(static_cast<char>(value & 0xff));
            i = j;
        } else {
            throw std::runtime_error("unescapeFilename: invalid escape sequence found");
        }
    }
    return r;
}
