// The script catalogue's records: what a script folder's metadata.json says,
// and what a run request asks for. Pure: text in, records out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace vt {

struct ScriptParameter {
  std::string Name;                  // "name": request key and environment variable
  std::string Type;                  // "type": "select", "boolean", "number"; anything else is text
  std::string Label;                 // "label"
  std::string Default;               // "default"
  std::vector<std::string> Options;  // "options": left out of replies when empty
};

struct ScriptMetadata {
  std::string Name;                         // "name"
  std::string Description;                  // "description"
  std::string Version;                      // "version"
  std::string Author;                       // "author"
  std::vector<ScriptParameter> Parameters;  // "parameters": left out of replies when empty
};

struct ScriptInfo {
  std::string ID;           // "id": the folder's name
  ScriptMetadata Metadata;  // "metadata"
  std::string ScriptPath;   // "script_path"
};

// metadata.json: one JSON object whose keys match without regard to letter
// case; unknown keys are ignored, a missing key or null leaves the field
// empty, and a value of any other type than the field's (a number where
// text belongs) makes the whole file invalid. The error says why.
std::expected<ScriptMetadata, std::string> parseScriptMetadata(std::string_view text);

Json toJson(const ScriptMetadata &metadata);
Json toJson(const ScriptInfo &info);

// A script id names a direct subfolder of the scripts folder: not empty, no
// "/" and no NUL byte, neither "." nor "..".
bool isValidScriptId(std::string_view id);

struct ScriptExecuteRequest {
  std::string ID;                  // "id"
  std::optional<Json> Parameters;  // "parameters": an object; nullopt when absent or null
};

// The body of a run request; the error is the decoder's text.
std::expected<ScriptExecuteRequest, std::string> parseScriptExecuteRequest(std::string_view body);

}  // namespace vt
