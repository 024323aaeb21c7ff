// The manual page of the driver documents exactly its keywords; the
// package carries the project's version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "driver.hpp"

TEST(Manual, DocumentsEveryKeywordAndNoOther) {
    std::ifstream in(std::string(TOVAN_SOURCE_DIR) + "/docs/tovanpos.4");
    ASSERT_TRUE(in.good());
    // The entries of the CONFIGURATION section: a tag line after .TP or .TQ
    // (.B or .BI, the keyword its first word), before the X.Org-only part.
    std::set<std::string> documented;
    bool in_section = false, tag = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0)
            in_section = line == ".SH CONFIGURATION";
        if (!in_section)
            continue;
        if (line == "X.Org only:")
            break;
        if (tag && (line.rfind(".B ", 0) == 0 || line.rfind(".BI ", 0) == 0)) {
            std::string word;
            std::istringstream(line.substr(line.find(' ') + 1)) >> word;
            word.erase(std::remove(word.begin(), word.end(), '"'), word.end());
            std::transform(word.begin(), word.end(), word.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            documented.insert(word);
        }
        tag = line == ".TP" || line == ".TQ";
    }
    std::set<std::string> keywords;
    for (const SymTabRec *k = topos::TOPOSKeywords; k->token != -1; ++k)
        keywords.insert(k->name);
    EXPECT_EQ(documented, keywords);
}

// debian/ lives with the code it packages: its latest entry names the
// project's version, the one every program and the X.Org module report.
TEST(Package, TheChangelogCarriesTheProjectsVersion) {
    std::ifstream in(std::string(TOVAN_SOURCE_DIR) + "/debian/changelog");
    std::string latest;
    std::getline(in, latest);
    EXPECT_EQ(latest.substr(0, latest.find(')') + 1), "tovanpos (" TOVAN_VERSION ")");
}
