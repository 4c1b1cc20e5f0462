// The client library's dynamic symbol table holds exactly the exports of the binding and
// its three registration entry points (Client/Binding/Exports.txt): none is missing, and
// nothing else of the library is visible to the application.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace
{

std::set<std::string> ExpectedExports()
{
    std::set<std::string> names;
    std::ifstream file(GW_CLIENT_EXPORT_LIST);
    for (std::string line; std::getline(file, line);)
    {
        if (!line.empty() && line[0] != '#')
        {
            names.insert(line);
        }
    }
    return names;
}

// The defined symbols of the library's dynamic symbol table, as `nm -D --defined-only`
// lists them (address, kind, name).
std::set<std::string> ExportedSymbols(bool* listed)
{
    std::set<std::string> names;
    const std::string command = std::string("nm -D --defined-only '") + GW_CLIENT_LIBRARY + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        *listed = false;
        return names;
    }
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr)
    {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        {
            text.pop_back();
        }
        const size_t space = text.rfind(' ');
        names.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    *listed = pclose(pipe) == 0;
    return names;
}

std::string Join(const std::set<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
    {
        text += "\n  " + name;
    }
    return text;
}

TEST(ExportTableTest, TheLibraryExportsExactlyTheBindingsFunctions)
{
    const std::set<std::string> expected = ExpectedExports();
    ASSERT_GT(expected.size(), 400u) << "the list of exports could not be read: " << GW_CLIENT_EXPORT_LIST;

    bool listed = true;
    const std::set<std::string> exported = ExportedSymbols(&listed);
    ASSERT_TRUE(listed) << "nm could not list " << GW_CLIENT_LIBRARY;

    std::set<std::string> missing;
    for (const std::string& name : expected)
    {
        if (exported.count(name) == 0)
        {
            missing.insert(name);
        }
    }
    std::set<std::string> extra;
    for (const std::string& name : exported)
    {
        if (expected.count(name) == 0)
        {
            extra.insert(name);
        }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " exports are missing:" << Join(missing);
    EXPECT_TRUE(extra.empty()) << extra.size() << " symbols are exported beyond the binding:" << Join(extra);
}

} // namespace
