/*
 * Adds to and searches a list whose entries hold a name and its integer together, so an insertion
 * can never part the two.
 */
#include "printers/StringList.h"

#include "common/CorUtils.h"

namespace lark {

int TStringList::Add(std::string name, std::int64_t object)
{
    FItems.push_back({ std::move(name), object });
    return Count() - 1;
}

void TStringList::Insert(int index, std::string name, std::int64_t object)
{
    // The index must lie between 0 and Count(); Count() itself appends.
    FItems.insert(FItems.begin() + index, { std::move(name), object });
}

// The first match wins among duplicates, and -1 means none.
int TStringList::IndexOf(std::string_view name) const
{
    for (int i = 0; i < Count(); ++i)
        if (SameText(FItems[i].Name, name))
            return i;
    return -1;
}

int TStringList::IndexOfObject(std::int64_t object) const
{
    for (int i = 0; i < Count(); ++i)
        if (FItems[i].Object == object)
            return i;
    return -1;
}

std::vector<std::string> TStringList::Names() const
{
    // The names are copied, so the result stays valid when the list changes later.
    std::vector<std::string> names;
    for (const auto& item : FItems)
        names.push_back(item.Name);
    return names;
}

} // namespace lark
