// Therapy forms kept on this device: the forms (questionnaires and worksheets built from blocks),
// the submissions that answer them, deletion markers for both, and the share links through which
// a form was sent to someone. Other applications of the account create them; here they are
// normalised, scored and synchronised. Each store is one JSON array under one key.
//
// Readers report a stored value that cannot be read instead of treating it as empty, so that no
// write replaces it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/store/key_catalogue.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::journals {

using Json = nlohmann::json;

inline constexpr const char* kCustomFormsKey = keys::CUSTOM_FORMS_KEY.data();
inline constexpr const char* kDeletedCustomFormsKey = "brevanta_custom_forms_deleted_v1";
inline constexpr const char* kFormSubmissionsKey = keys::CUSTOM_FORM_SUBMISSIONS_KEY.data();
inline constexpr const char* kDeletedFormSubmissionsKey = "brevanta_custom_form_submissions_deleted_v1";
inline constexpr const char* kShareLinksKey = "therapyforms.shareLinks.v1";

// ---- Normalisation (pure apart from the clock) ----

// Workflow state of a form (`default_status` "draft") or a submission ("completed").
// `created_at` is the record's creation time, used for a submission's defaults.
Json normalizeWorkflowState(const Json& raw, const std::string& default_status, const std::string& now_iso,
                            const Json& created_at = Json());
// A form with its workflow state, localisation seed and ISO times.
Json normalizeCustomForm(const Json& form, const std::string& now_iso);
// A submission with ISO times, its workflow and review state.
Json normalizeSubmission(const Json& submission, const std::string& now_iso);
// Tombstones {id, deletedAt}: ids trimmed, entries without one dropped, newest deletedAt first.
Json normalizeTombstones(const Json& list, const std::string& now_iso);
// One block as carried in a form snapshot, or nullopt when it lacks an id, a label or a type.
std::optional<Json> normalizeFormBlock(const Json& block);
// A share link (with its derived app and web links), or nullopt when it is not valid.
std::optional<Json> normalizeShareLink(const Json& link, const std::string& now_iso, const std::string& app_scheme,
                                       const std::string& share_base_url);

// ---- Stores ----

// Every stored form, normalised, newest createdAt first; the store is rewritten when any form
// changed on normalisation.
Result<Json> listCustomForms(Services& services);
Status replaceCustomFormsRaw(Services& services, const Json& forms);
Result<Json> listDeletedCustomFormTombstones(Services& services);
Status replaceDeletedCustomFormTombstones(Services& services, const Json& list);

// Every stored submission (only those of `form_id` when given), normalised, newest first.
Result<Json> listSubmissions(Services& services, const std::optional<std::string>& form_id = std::nullopt);
Status replaceSubmissionsRaw(Services& services, const Json& submissions);
Result<Json> listDeletedSubmissionTombstones(Services& services);
Status replaceDeletedSubmissionTombstones(Services& services, const Json& list);

// The forms application's link scheme ("forms://") and the share base address: build settings,
// read from IVRA_THERAPY_FORMS_APP_SCHEME and IVRA_THERAPY_FORMS_SHARE_BASE_URL. A link whose
// setting is empty is null.
struct ShareLinkSettings {
  std::string appScheme;
  std::string shareBaseUrl;
};
ShareLinkSettings share_link_settings();

// The stored share links, normalised; invalid ones are left out.
Result<Json> listShareLinks(Services& services);
Status replaceShareLinks(Services& services, const Json& links);

// ---- Screening scores ----

// The definition of a screening scale ({key, max, positiveAt, textKey, bands:[{id, min, max,
// resources:[{id, templateKey}]}]}) by name; dashes of every kind count as "-" and case is
// ignored. nullopt for an unknown scale.
std::optional<Json> getScreeningDefinition(const std::string& key);
// True when there are exactly the four options of the standard frequency scale.
bool optionsMatchStandard(const Json& options);
// Block id -> scale for the standard-scale radio or dropdown blocks: all nine "PHQ-9", all seven
// "GAD-7", none otherwise.
Json inferScreeningGroups(const Json& blocks);
// Scale -> {total, max, items, answered} over the form's blocks and the answers in `values`.
Json computeScoresForEntry(const Json& form, const Json& values, const std::optional<Json>& groups = std::nullopt);
// Scale -> score summary (band, texts, resources and, for PHQ-9, the item extras).
Json summarizeScoresForEntry(Services& services, const Json& form, const Json& values,
                             const std::optional<Json>& groups = std::nullopt);

}  // namespace ivra::journals
