// The README's field guide ("When it fails") as the tests read it. Each
// row of its tables quotes, in backticks in its first column, what a run
// prints; `...` in a quote stands for any text within one line, and a mark
// right after a quote, " (3.0)", " (3.1)" or " (Windows)", says that it
// holds only there. A comment at the row's end names the cases that make
// what it quotes, "wine:" before those the Windows build runs under wine:
//   | `ERROR Connection failed: ...` | the port's name <!-- cases: MissingPort --> |
#pragma once

#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

struct GuideQuote {
    std::string text;
    std::string only; // "", "3.0", "3.1" or "Windows"
};

struct GuideRow {
    int line = 0;        // in the README, from 1
    std::string you_see; // its first column
    std::vector<GuideQuote> quotes;
    std::vector<std::string> cases;
};

inline void PrintTo(const GuideRow &row, std::ostream *os) { *os << "README line " << row.line; }

constexpr char kWineCase[] = "wine:";

// The cells of a table row, split at each | outside backticks.
inline std::vector<std::string> table_cells(const std::string &row)
{
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (char c : row.substr(1)) {
        if (c == '`')
            quoted = !quoted;
        if (c == '|' && !quoted) {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    return cells;
}

inline std::vector<GuideQuote> quotes_in(const std::string &cell)
{
    std::vector<GuideQuote> quotes;
    for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
        size_t close = cell.find('`', open + 1);
        if (close == std::string::npos)
            break;
        GuideQuote quote{cell.substr(open + 1, close - open - 1), ""};
        for (const char *mark : {"3.0", "3.1", "Windows"}) {
            if (cell.compare(close + 1, std::string(mark).size() + 3,
                             std::string(" (") + mark + ")") == 0)
                quote.only = mark;
        }
        quotes.push_back(quote);
        open = close + 1;
    }
    return quotes;
}

// The rows of the tables under "## When it fails", in their order.
inline std::vector<GuideRow> field_guide_rows(const std::string &readme_path)
{
    std::ifstream readme(readme_path);
    std::vector<GuideRow> rows;
    std::string line;
    bool inside = false;
    int number = 0;
    const std::regex cases_comment("<!-- cases: ([^>]*) -->");
    while (std::getline(readme, line)) {
        number++;
        if (line.rfind("## ", 0) == 0)
            inside = line == "## When it fails";
        if (!inside || line.rfind("| ", 0) != 0 || line.rfind("| you see ", 0) == 0)
            continue;
        GuideRow row;
        row.line = number;
        const std::vector<std::string> cells = table_cells(line);
        row.you_see = cells.empty() ? "" : cells[0];
        row.quotes = quotes_in(row.you_see);
        std::smatch comment;
        if (std::regex_search(line, comment, cases_comment)) {
            std::istringstream names(comment[1].str());
            for (std::string name; names >> name;)
                row.cases.push_back(name);
        }
        rows.push_back(row);
    }
    return rows;
}

// Whether some line of text holds quote, `...` matching any text there.
inline bool shows(const std::string &text, const std::string &quote)
{
    std::string pattern;
    for (size_t i = 0; i < quote.size(); i++) {
        if (quote.compare(i, 3, "...") == 0) {
            pattern += ".*";
            i += 2;
        } else if (std::string("\\^$.|?*+()[]{}").find(quote[i]) != std::string::npos) {
            pattern += std::string("\\") + quote[i];
        } else {
            pattern += quote[i];
        }
    }
    const std::regex expression(pattern);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (std::regex_search(line, expression))
            return true;
    }
    return false;
}

// A row's name for a test: its first case's; for a row that names none,
// the line it is on.
inline std::string row_name(const GuideRow &row)
{
    if (row.cases.empty())
        return "NoCaseOnLine" + std::to_string(row.line);
    std::string name = row.cases.front();
    if (name.rfind(kWineCase, 0) == 0)
        name = "Wine" + name.substr(sizeof kWineCase - 1);
    return name;
}
