/*
 * Builds two exports of the person's chats. The JSON export gathers every stored backup entry
 * whose key passes is_chat_key and wraps the keys and data in a versioned document, which
 * exportIvraChatsJson then writes to a file. The PDF export reads the thread index, puts the
 * threads newest first and renders one HTML page with localized labels, an optional embedded logo
 * and every thread's messages; the host turns that HTML into the PDF. Both return null when there
 * is nothing to export, and escapeHtml is applied to each record text before it enters the markup.
 */
#include "account/chats_export.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "account/backup.h"
#include "threads/threads.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "runtime/embedded.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/json_fields.h"

namespace ivra::account {

namespace {

// Filter given to readBackupEntries: a key is part of the chats export when it parses as a thread
// store key, starts with "ivra.chat." (rfind at position 0 tests only the prefix), or is a memory
// profile key.
bool is_chat_key(const std::string& key) {
  return conversation::parseThreadStoreKey(key) || key.rfind("ivra.chat.", 0) == 0 ||
         memory::isMemoryProfileStoreKey(key);
}

// Reads a numeric field as double, giving 0 when the value is not an object, the field is absent
// or it is not a number; callers treat 0 as "no time known".
double number_of(const Json& object, const char* field) {
  if (!object.is_object()) return 0;
  auto found = object.find(field);
  return found != object.end() && found->is_number() ? found->get<double>() : 0;
}

// "2025-01-05 09:03" in local time.
std::string local_stamp(int64_t epoch_ms) {
  std::tm parts = Clock::local_time(epoch_ms);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min);
  return buffer;
}

// Localized text under the "settings.ivra_export." prefix, so "pdf_title" is looked up as
// "settings.ivra_export.pdf_title"; options fill placeholders such as {"date": ...}.
std::string text(Services& services, const std::string& key, const Json& options = Json::object()) {
  return i18n::t(services, "settings.ivra_export." + key, options);
}

// Embeds the bundled logo as a base64 data URL so the HTML needs no outside file; gives "" when
// the resource is absent or empty or libsodium cannot initialise, and the caller then leaves out
// both logo images.
std::string logo_data_url() {
  auto png = resources::read("/export/maker-logo.png");
  if (!png || png->empty() || sodium_init() < 0) return "";
  // sodium_base64_encoded_len counts the terminating NUL, so the buffer is one byte longer than
  // the text; the resize below cuts the string back to the length before that NUL.
  std::string encoded(sodium_base64_encoded_len(png->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(png->data()), png->size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return "data:image/png;base64," + encoded;
}

// Print stylesheet: messages avoid page breaks inside them, and the user, assistant and system
// classes chosen for each message give their backgrounds.
constexpr const char* kStyle = R"(
  body { font-family: sans-serif; color: #111827; margin: 32px; position: relative; }
  .watermark { position: fixed; top: 40%; left: 30%; width: 240px; opacity: 0.06; transform: rotate(-24deg); z-index: -1; }
  header { display: flex; align-items: center; gap: 12px; border-bottom: 1px solid #e5e7eb; padding-bottom: 12px; }
  header img { width: 48px; height: 40px; }
  .brand { font-weight: 900; letter-spacing: 0.3px; font-size: 14px; }
  h1 { font-size: 22px; margin: 4px 0; }
  .generated { color: #6b7280; font-size: 12px; }
  section { margin-top: 24px; page-break-inside: auto; }
  h2 { font-size: 18px; margin: 0 0 4px; }
  .summary { color: #374151; font-size: 13px; margin: 4px 0; }
  .dates { color: #6b7280; font-size: 12px; margin-bottom: 8px; }
  .message { border-radius: 10px; padding: 8px 12px; margin: 6px 0; page-break-inside: avoid; }
  .message.user { background: #eef2ff; }
  .message.assistant { background: #fdf2f8; }
  .message.system { background: #f3f4f6; }
  .meta { font-size: 11px; color: #6b7280; margin-bottom: 2px; }
  .text { font-size: 13px; white-space: normal; }
  .empty { color: #6b7280; font-style: italic; }
)";

}  // namespace

// Replaces the five HTML-special characters with entities, which makes the text usable in element
// content and quoted attributes. Carriage returns are dropped so "\r\n" yields one break: "a\r\nb"
// becomes "a<br>b" with keep_line_breaks and "a b" without.
std::string escapeHtml(const std::string& input, bool keep_line_breaks) {
  std::string out;
  // An eighth extra is reserved because each entity is longer than the character it replaces.
  out.reserve(input.size() + input.size() / 8);
  for (char c : input) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\r': break;
      case '\n': out += keep_line_breaks ? "<br>" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// Date part of the export file names, from the services clock in local time.
std::string localDateStamp(Services& services) {
  std::tm parts = Clock::local_time(services.clock().now_ms());
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return buffer;
}

Result<Json> buildIvraChatsJsonDocument(Services& services) {
  auto entries = readBackupEntries(services, is_chat_key);
  if (!entries.ok()) return entries.status();
  const Json& key_list = entries.value().keys;
  const Json& data = entries.value().data;
  // No chat keys means null, so the caller can tell that there is nothing to export.
  if (key_list.empty()) return Json(nullptr);
  std::string created_at = iso8601Utc(services.clock().now_ms());
  Json document = {{"version", 1}, {"createdAt", created_at}, {"kind", "ivra_chats"}, {"keys", key_list}, {"data", data}};
  // dump with indent 2 and error_handler_t::replace substitutes invalid UTF-8 instead of throwing,
  // so one damaged stored string cannot abort the export; the same createdAt goes inside the
  // document and beside it.
  return Json{{"filename", "Brevanta_Ivra_Chats_Export_" + localDateStamp(services) + ".json"},
              {"mimeType", "application/json"},
              {"content", document.dump(2, ' ', false, Json::error_handler_t::replace)},
              {"createdAt", created_at}};
}

Result<Json> exportIvraChatsJson(Services& services, const std::string& path) {
  auto document = buildIvraChatsJsonDocument(services);
  if (!document.ok()) return document.status();
  // Null passes through and no file is written; otherwise the content text goes to path atomically
  // and the path is the answer.
  if (document.value().is_null()) return Json(nullptr);
  IVRA_TRY_STATUS(writeFileAtomically(path, document.value()["content"].get<std::string>()));
  return Json(path);
}

Result<Json> buildIvraChatsPdfDocument(Services& services) {
  auto index = conversation::readThreadIndex(services);
  if (!index.ok()) return index.status();
  std::vector<Json> threads;
  for (const auto& entry : index.value()) {
    // Threads without an id cannot have their messages loaded and are skipped.
    if (!str(entry, "id").empty()) threads.push_back(entry);
  }
  if (threads.empty()) return Json(nullptr);
  // Sort time: updatedAt, falling back to createdAt when updatedAt is absent or zero.
  auto when = [](const Json& entry) {
    double updated = number_of(entry, "updatedAt");
    return updated != 0 ? updated : number_of(entry, "createdAt");
  };
  // Newest first; stable_sort keeps index order among equal times, such as two never-updated
  // threads created in the same millisecond.
  std::stable_sort(threads.begin(), threads.end(), [&](const Json& a, const Json& b) { return when(a) > when(b); });

  std::string separator = text(services, "pdf_date_separator");
  std::string logo = logo_data_url();
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escapeHtml(text(services, "pdf_title")) +
                     "</title><style>" + kStyle + "</style></head><body>";
  // The logo appears twice, as a faint fixed watermark and in the header, and only when it could
  // be loaded.
  if (!logo.empty()) html += "<img class=\"watermark\" alt=\"\" src=\"" + logo + "\">";
  html += "<header>";
  if (!logo.empty()) html += "<img alt=\"\" src=\"" + logo + "\">";
  html += "<div><div class=\"brand\">" + escapeHtml(text(services, "pdf_brand")) + "</div><h1>" +
          escapeHtml(text(services, "pdf_title")) + "</h1><div class=\"generated\">" +
          escapeHtml(text(services, "pdf_generated", Json{{"date", local_stamp(services.clock().now_ms())}})) +
          "</div></div></header>";

  for (const auto& entry : threads) {
    std::string id = str(entry, "id");
    auto messages = conversation::loadThreadMessages(services, id);
    // A single failing thread load aborts the whole export with its status rather than producing a
    // partial document.
    if (!messages.ok()) return messages.status();
    std::string title = str(entry, "topicTitle");
    // Title falls back from topicTitle to topicKey to a localized default.
    if (title.empty()) title = str(entry, "topicKey");
    if (title.empty()) title = text(services, "pdf_thread_default_title");
    html += "<section><h2>" + escapeHtml(title) + "</h2>";
    std::string summary = str(entry, "summary");
    if (!summary.empty()) html += "<p class=\"summary\">" + escapeHtml(summary, true) + "</p>";
    std::vector<std::string> dates;
    // Only positive times are shown; when both exist the line reads started text, separator,
    // updated text.
    if (double created = number_of(entry, "createdAt"); created > 0) {
      dates.push_back(text(services, "pdf_started", Json{{"date", local_stamp(static_cast<int64_t>(created))}}));
    }
    if (double updated = number_of(entry, "updatedAt"); updated > 0) {
      dates.push_back(text(services, "pdf_updated", Json{{"date", local_stamp(static_cast<int64_t>(updated))}}));
    }
    std::string date_line;
    for (size_t i = 0; i < dates.size(); ++i) date_line += (i ? separator : "") + dates[i];
    if (!date_line.empty()) html += "<div class=\"dates\">" + escapeHtml(date_line) + "</div>";
    if (messages.value().empty()) {
      html += "<p class=\"empty\">" + escapeHtml(text(services, "pdf_empty_chat")) + "</p>";
    }
    for (const auto& message : messages.value()) {
      std::string role = str(message, "role");
      // Any role other than user or assistant is labelled and styled as system, so an unknown role
      // never becomes a CSS class.
      std::string role_label = role == "user" ? text(services, "pdf_role_you")
                               : role == "assistant" ? text(services, "pdf_role_ivra")
                                                     : text(services, "pdf_role_system");
      std::string body = str(message, "text");
      // Images are not embedded; a message with imageUri gets a localized note, on its own line
      // when the message also has text.
      if (!str(message, "imageUri").empty()) {
        body += (body.empty() ? "" : "\n") + text(services, "pdf_photo_attached");
      }
      double ts = number_of(message, "ts");
      // Meta line: the role label, followed by the separator and local time only when ts is
      // positive.
      std::string meta = role_label + (ts > 0 ? separator + local_stamp(static_cast<int64_t>(ts)) : "");
      std::string css_role = role == "user" || role == "assistant" ? role : "system";
      html += "<div class=\"message " + css_role + "\"><div class=\"meta\">" + escapeHtml(meta) +
              "</div><div class=\"text\">" + escapeHtml(body, true) + "</div></div>";
    }
    html += "</section>";
  }
  html += "</body></html>";
  return Json{{"filename", "Brevanta_Ivra_Chats_Export_" + localDateStamp(services) + ".pdf"}, {"html", html}};
}

}  // namespace ivra::account
