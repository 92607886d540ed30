#pragma once
// Escaping of file names for one-line list files, masking of passwords in texts that
// are logged or shown, quoting of values in shell commands and regular expressions, and
// small character replacements.

#include <cstdint>
#include <string>

class EscapeHelper {
public:
    enum ESCAPE_FILENAME_FLAGS : uint32_t {
        NEWLINE = 1,    // line feed <-> "\n"
        BACKSLASH = 2,  // backslash <-> "\\"
        TAB = 4,        // tab <-> "\t"
        OCTAL = 8,      // "\" and 1-3 octal digits -> byte (unescaping only)
    };

    // escapeChar inserted before every character of `original` found in charsToEscape.
    static std::string escapeChars(const std::string& original, const std::string& charsToEscape,
                                   char escapeChar);
    // Every apostrophe doubled.
    static std::string escapeApostrophe(const std::string& criteria);

    // Every value that follows an occurrence of startTag, up to endTag (or the end of the
    // text), becomes as many '*' as it has characters; the tags stay. When the value itself
    // holds the end tag (a quote inside a password), the closing tag is taken to be the
    // first one followed by white space, '>', '/' or the end of the text, so that the rest
    // of the password is masked too. An empty startTag changes nothing.
    static std::string maskPassword(const std::string& originalStr, const std::string& startTag,
                                    const std::string& endTag);

    // The text of a request or of options as it may be logged: the whole value of every
    // password="..." or password='...' (blanks included; the closing quote found as
    // maskPassword finds it), password=value (up to white space) and password#value (up
    // to "|") becomes "*"s; "password" in any letter case. So does the text of an element
    // marked type="encrypt" (either quote, blanks around "="), whatever its name.
    static std::string maskSecrets(const std::string& text);

    // : & $ * ? " < > | become "%" and two upper-case hex digits.
    static std::string escapeSpecialChars(const std::string& c);
    static std::string escapeSlash(const std::string& str);      // "/" -> "_"
    static std::string escapeBackSlash(const std::string& str);  // "\" -> "_"
    static std::string replaceInvalidChars(const std::string& orignalString,
                                           std::string charsToReplace, char replacementChar);

    // `value` as one word of a POSIX shell command line: in single quotes, each ' as '\''.
    // Whatever it holds (blanks, $(), ;, |, line breaks) reaches the program's argv as is.
    static std::string shellQuote(const std::string& value);

    // `text` as literal text inside a basic or extended regular expression of grep, awk
    // (/.../) or sed: . [ * $ + ? ( ) { } | become bracket expressions, \ and ^ are
    // backslash-escaped, a line break becomes \n (awk and sed read it as one; grep, which
    // takes a line break as a pattern separator, cannot match it), and `delimiter` (awk's
    // or sed's '/', none for grep) is backslash-escaped. Shell-quote the whole pattern or
    // program afterwards.
    static std::string regexLiteral(const std::string& text, char delimiter = '\0');

    // Flags are an or-combination of ESCAPE_FILENAME_FLAGS.
    static std::string escapeFilename(const std::string& input, unsigned int flags);
    // Throws std::runtime_error on an escape sequence the flags do not allow (also a
    // trailing lone backslash).
    static std::string unescapeFilename(const std::string& input, unsigned int flags);

private:
    static void appendchar2hex(char dec, std::string& r);
};

bool isOctalDigit(char c);
