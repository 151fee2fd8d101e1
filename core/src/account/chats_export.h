// Exports of the conversations with Ivra: a JSON document of every chat key, and an HTML document
// of every thread that the host prints to PDF. Every text from the records is escaped before it
// becomes part of the HTML.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::account {

using Json = nlohmann::json;

// Text made safe for HTML element content and attribute values; line breaks become <br>.
std::string escapeHtml(const std::string& text, bool keep_line_breaks = false);

// The local date as "YYYY-MM-DD".
std::string localDateStamp(Services& services);

// {filename, mimeType: "application/json", content, createdAt}, or null when no chat key exists.
Result<Json> buildIvraChatsJsonDocument(Services& services);
// Writes the JSON export to `path`; the path, or null when there is nothing to export.
Result<Json> exportIvraChatsJson(Services& services, const std::string& path);

// {filename, html} for the PDF export, or null when there are no threads.
Result<Json> buildIvraChatsPdfDocument(Services& services);

}  // namespace ivra::account
