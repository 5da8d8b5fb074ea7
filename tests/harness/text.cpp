/*
 * Splits captured output into lines and answers questions about it: the line functions all build
 * on lines_of, while contains and ends_with compare raw characters, newlines included.
 */
#include "text.h"

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool ends_with(const std::string &text, const std::string &end)
{
    // The size test comes first: with a longer end the unsigned subtraction would wrap and compare
    // would throw.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps past the newline: "a\n\nb" gives "a", "", "b", and "a\n" gives just "a".
        start = end + 1;
    }
    return lines;
}

std::string first_line(const std::string &text)
{
    std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? std::string() : lines.front();
}

std::string last_line(const std::string &text)
{
    std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? std::string() : lines.back();
}

bool has_lines_in_order(const std::string &text, const std::vector<std::string> &expected)
{
    size_t next = 0;
    // A line meets at most one expectation, so {"a", "a"} needs two such lines.
    for (const auto &line : lines_of(text))
        if (next < expected.size() && line == expected[next])
            next++;
    return next == expected.size();
}
