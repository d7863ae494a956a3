// The name lists of the printer object: printers, papers, bins and media types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

// A plain list of names, each with an integer object (a paper, bin or media-type code):
// unsorted, duplicates allowed; IndexOf ignores ASCII letter case.
class TStringList
{
public:
    struct TEntry
    {
        std::string Name;
        std::int64_t Object = 0;
    };

    int Count() const { return static_cast<int>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    const std::string& operator[](int index) const { return FItems.at(index).Name; }
    std::int64_t Objects(int index) const { return FItems.at(index).Object; }
    void SetObject(int index, std::int64_t object) { FItems.at(index).Object = object; }
    int Add(std::string name, std::int64_t object = 0);
    void Insert(int index, std::string name, std::int64_t object = 0);
    void Clear() { FItems.clear(); }
    int IndexOf(std::string_view name) const;
    int IndexOfObject(std::int64_t object) const;
    std::vector<std::string> Names() const;

private:
    std::vector<TEntry> FItems;
};

} // namespace lark
