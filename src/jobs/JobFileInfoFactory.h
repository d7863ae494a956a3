// Turns the text of a job's "metadata.json" into the settings of its files, one per file in
// printing order, choosing each file's settings class by its "file_type". Stateless.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jobs/FileBase.h"

namespace lark {

using TJobFileInfoList = std::vector<std::unique_ptr<TJobFileInfo>>;

class TJobFileInfoFactory
{
public:
    // A text that is no JSON raises ELarkError with the parser's message; a top value that is
    // neither an array nor an object gives no files. Each refused file raises its
    // "FileInfo invalid. ..." text.
    TJobFileInfoList CreateFromJSON(const std::string& text);
    // The elements of an array, or the member values of an object, in order.
    TJobFileInfoList CreateList(const nlohmann::ordered_json& list);
    TJobFileInfoList::value_type CreateJobFileInfo(const nlohmann::ordered_json& object);
    // ".doc", ".docx", ".rtf", ".xls", ".xlsx", ".ppt", ".pps", ".pptx" or ".odt", in any case.
    static bool IsOfficeDocument(const std::string& fileName);
};

} // namespace lark
