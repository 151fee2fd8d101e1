// Every store key the application reads or writes, by owning subsystem, and the backup
// allow-list. Keys with a "{...}" part are built by the helpers at the end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::keys {

// Application frame.
inline constexpr std::string_view LAUNCH_SCREEN_SEEN_KEY = "bj.launchScreen.seen";
// None of the five rate.* keys matches ALLOW_KEYS or ALLOW_PREFIXES, so isAllowedKey returns false
// for each of them.
inline constexpr std::string_view RATE_FIRST_OPEN_KEY = "rate.firstOpen.v1";
inline constexpr std::string_view RATE_OPENS_KEY = "rate.opens.v1";
inline constexpr std::string_view RATE_SAVES_KEY = "rate.saves.v1";
inline constexpr std::string_view RATE_LAST_PROMPT_KEY = "rate.lastPrompt.v1";
inline constexpr std::string_view RATE_NEVER_KEY = "rate.never.v1";
// Both onboarding keys fall under the "bj." allow prefix.
inline constexpr std::string_view ONBOARDING_COMPLETED_KEY = "bj.onboarding.completed";
inline constexpr std::string_view ONBOARDING_AUTOFOCUS_JOURNAL_KEY = "bj.onboarding.autofocus_journal";
// "selected_language" is on the exact allow list; "gpt_force_ui_language" matches neither list.
inline constexpr std::string_view SELECTED_LANGUAGE_KEY = "selected_language";
inline constexpr std::string_view GPT_FORCE_UI_LANGUAGE_KEY = "gpt_force_ui_language";
// "themeMode" and "theme.color" pass through the bare "theme" prefix, and "darkMode" is on the
// exact list.
inline constexpr std::string_view THEME_MODE_KEY = "themeMode";
inline constexpr std::string_view DARK_MODE_KEY = "darkMode";
inline constexpr std::string_view THEME_COLOR_KEY = "theme.color";
// Covered by the "widget." allow prefix, as the three ui.*.v1 keys below are by "ui.".
inline constexpr std::string_view WIDGET_THEME_KEY = "widget.theme.v1";
inline constexpr std::string_view TEXT_SIZE_KEY = "ui.text.size.v1";
inline constexpr std::string_view CELEBRATION_STYLE_KEY = "ui.celebration.style.v1";
inline constexpr std::string_view JOURNAL_FONT_KEY = "ui.journal.font.v1";
// Exact entry in ALLOW_KEYS; the Settings tab reads and increments its share counter under this
// key.
inline constexpr std::string_view SHARED_COUNT_KEY = "stats.shared.count";

// Conversation.
inline constexpr std::string_view IVRA_CHAT_THREADS_KEY = "ivra.chat.threads";
inline constexpr std::string_view IVRA_CHAT_THREAD_KEY = "ivra.chat.thread";
// Prefix of every per-thread key built by thread_messages_key and thread_key. The same text is an
// allow prefix, so all thread keys are included in a backup.
inline constexpr std::string_view THOUGHT_CHAT_PREFIX = "thought_chat:";
inline constexpr std::string_view IVRA_CHAT_START_TOPIC_KEY = "ivra.chat.startTopicKey";
// Like the other ivra.chat.* keys, this one passes through the "ivra.chat." prefix; "chat.tone"
// passes through "chat.".
inline constexpr std::string_view IVRA_CHAT_STARTERS_KEY = "ivra.chat.starters.v1";
inline constexpr std::string_view IVRA_CHAT_LAST_TOPIC_TITLE_KEY = "ivra.chat.lastTopicTitle";
inline constexpr std::string_view IVRA_CHAT_REACTIONS_KEY = "ivra.chat.reactions";
inline constexpr std::string_view IVRA_FIRST_CHAT_CELEBRATION_KEY = "ivra.chat.firstChatCelebrationPending.v1";
inline constexpr std::string_view IVRA_COMPOSER_CONTROLS_MODE_KEY = "ivra.chat.composerControls.mode";
inline constexpr std::string_view CHAT_TONE_KEY = "chat.tone";
// "ivra.analytics.v1", the AI consent key and the event-counter badge history match no allow
// entry. "event-counters.v1" on the exact list is a different key.
inline constexpr std::string_view IVRA_ANALYTICS_KEY = "ivra.analytics.v1";
// Although listed with the conversation keys, it begins with "profile." and so matches that allow
// prefix.
inline constexpr std::string_view IVRA_STREAK_BADGES_KEY = "profile.ivra.streak.badges.v1";
inline constexpr std::string_view EVENT_COUNTER_BADGE_HISTORY_KEY = "event-counter-badge-history.v1";
inline constexpr std::string_view IVRA_AI_DATA_CONSENT_KEY = "ivra.ai.dataConsent.v1";

// Memory and continuity.
inline constexpr std::string_view MEMORY_VAULT_KEY = "bj.memory.vault.v1";
inline constexpr std::string_view MEMORY_PROFILE_ITEMS_KEY = "ivra.memory.profile.items";
inline constexpr std::string_view MEMORY_PROFILE_META_KEY = "ivra.memory.profile.meta";
inline constexpr std::string_view MEMORY_PROFILE_SYNC_KEY = "ivra.memory.profile.sync.v1";
inline constexpr std::string_view MEMORY_RECORDS_INDEX_KEY = "ivra.memory.profile.records.index.v1";
inline constexpr std::string_view MEMORY_RECORDS_TOMBSTONES_KEY = "ivra.memory.profile.records.tombstones.v1";
inline constexpr std::string_view MEMORY_ARCHIVE_INDEX_KEY = "ivra.memory.profile.archive.index.v1";
inline constexpr std::string_view MEMORY_ARCHIVE_LEGACY_KEY = "ivra.memory.profile.archive.v1";
inline constexpr std::string_view MEMORY_SEMANTIC_INDEX_KEY = "ivra.memory.semantic.index.v2";

// Guided programs.
inline constexpr std::string_view PROGRAMS_PROGRESS_KEY = "ivra.programs.progress.v2";
inline constexpr std::string_view PROGRAMS_PROGRESS_V1_KEY = "ivra.programs.progress.v1";

// Shared sessions.
inline constexpr std::string_view DUO_SESSIONS_KEY = "ivra.duo.sessions.v1";
inline constexpr std::string_view DUO_INVITES_KEY = "ivra.duo.invites.v1";
inline constexpr std::string_view DUO_PENDING_INVITE_KEY = "ivra.duo.pendingInvite.v1";
inline constexpr std::string_view DUO_DEBUG_KEY = "ivra.duo.debug.v1";
inline constexpr std::string_view DUO_PUSH_SETTINGS_KEY = "ivra.duo.push.settings.v1";
inline constexpr std::string_view CIRCLE_PENDING_INVITE_KEY = "ivra.circle.pendingInvite.v1";
inline constexpr std::string_view CIRCLE_DEBUG_KEY = "ivra.circle.debug.v1";
inline constexpr std::string_view CIRCLE_CACHE_HOME_KEY = "ivra.circle.cache.home.v1";
inline constexpr std::string_view CIRCLES_PUSH_SETTINGS_KEY = "ivra.circles.push.settings.v1";

// Check-ins and notifications.
inline constexpr std::string_view NOTIFICATIONS_SETTINGS_KEY = "ivra.notifications.settings";
inline constexpr std::string_view NOTIFICATIONS_ACTIVITY_KEY = "ivra.notifications.activity.v1";
inline constexpr std::string_view NOTIFICATIONS_LAST_ACTIVITY_KEY = "ivra.notifications.lastActivity";
inline constexpr std::string_view NOTIFICATIONS_LOG_KEY = "ivra.notifications.log.v1";
inline constexpr std::string_view NOTIFICATIONS_AI_COPY_KEY = "ivra.notifications.ai.copy.v1";

// Journals and self-help tools.
inline constexpr std::string_view JOURNAL_ENTRIES_KEY = "brevanta_journal_entries";
inline constexpr std::string_view JOURNAL_MIGRATION_DONE_KEY = "brevanta_migration_done";
inline constexpr std::string_view DAILY_JOURNAL_ENTRIES_KEY = "daily-journal-entries";
inline constexpr std::string_view GRIEF_REMEMBRANCE_STORE_KEY = "ivra.grief.remembrance.store.v2";
inline constexpr std::string_view CUSTOM_FORMS_KEY = "brevanta_custom_forms_v1";
inline constexpr std::string_view CUSTOM_FORM_SUBMISSIONS_KEY = "brevanta_custom_form_submissions_v1";

// Accounts and security.
inline constexpr std::string_view PROFILE_FIRST_NAME_KEY = "profile.first_name";
inline constexpr std::string_view PROFILE_LAST_NAME_KEY = "profile.last_name";
inline constexpr std::string_view PROFILE_NAME_KEY = "profile.name";
inline constexpr std::string_view PROFILE_EMAIL_KEY = "profile.email";
inline constexpr std::string_view PROFILE_BIRTHDAY_KEY = "profile.birthday";
inline constexpr std::string_view PROFILE_AVATAR_URI_KEY = "profile.avatar.uri";
inline constexpr std::string_view LEGACY_FIRST_NAME_KEY = "user-first-name";

// App-lock settings and lockout state.
inline constexpr std::string_view APP_LOCK_ENABLED_KEY = "appLockEnabled";
inline constexpr std::string_view APP_LOCK_BIOMETRIC_KEY = "appLockBiometricEnabled";
inline constexpr std::string_view APP_LOCK_RECOVERY_ENABLED_KEY = "appLockRecoveryEnabled";
inline constexpr std::string_view APP_LOCK_RECOVERY_EMAIL_KEY = "appLockRecoveryEmail";
inline constexpr std::string_view APP_LOCK_TIMEOUT_KEY = "appLockTimeoutMinutes";
inline constexpr std::string_view APP_LOCK_ATTEMPTS_KEY = "appLock.attempts";
inline constexpr std::string_view APP_LOCK_NEXT_ALLOWED_KEY = "appLock.nextAllowedAt";
// The slow hash of the lock code ({"hash", "kind"}). Deliberately outside the backup allow-list:
// a backup never carries it and a restore never replaces it.
inline constexpr std::string_view APP_LOCK_CODE_HASH_KEY = "ivra.security.lockCode.v1";

// The seven app-lock keys, removed together for a person who has not been through onboarding.
const std::vector<std::string>& app_lock_keys();

// "thought_chat:{threadId}" and its per-thread keys ("thought_chat:{threadId}:{suffix}").
std::string thread_messages_key(std::string_view thread_id);
// For thread "t1" and suffix "title" this gives "thought_chat:t1:title".
std::string thread_key(std::string_view thread_id, std::string_view suffix);

// Backup allow-list.
const std::vector<std::string>& ALLOW_KEYS();
const std::vector<std::string>& ALLOW_PREFIXES();
// True when the key equals an entry of ALLOW_KEYS or begins with an entry of ALLOW_PREFIXES; the
// match is case-sensitive.
bool isAllowedKey(std::string_view key);

// Personalisation fields (owned by the profile) and their keys, in table order.
struct PersonalizationKey {
  // Both members point at string literals held in the static table, so they stay valid for the
  // life of the program.
  const char* field;
  const char* key;
};
// Eleven pairs; each storage key begins "bj.personalization.", so each one is also allowed through
// the "bj." prefix.
const std::vector<PersonalizationKey>& PERSONALIZATION_STORAGE_KEYS();

// Normalisers: a stored string to a valid value, or none.
std::optional<std::string> normalizeAppFocus(const std::optional<std::string>& value);
std::optional<std::string> normalizeHelpMode(const std::optional<std::string>& value);
std::optional<std::string> normalizeFocusGoal(const std::optional<std::string>& value);
std::optional<std::string> normalizeTherapyFormsRole(const std::optional<std::string>& value);
// Unlike the role, "both" is not accepted here: only "therapist" or "client".
std::optional<std::string> normalizeTherapyFormsWorkspace(const std::optional<std::string>& value);
// Returns none for an empty, unparsable or non-array value; otherwise it returns the array's
// non-empty strings in order.
std::optional<std::vector<std::string>> normalizeStringArrayFromJson(const std::optional<std::string>& value);
std::optional<std::string> normalizeStringFromStorage(const std::optional<std::string>& value);
// Fixed values ("ivra" and "ivra_chat"), returned whatever is stored.
std::string defaultAppFocusForBuildVariant();
std::string defaultAppFocusOptionIdForBuildVariant();

}  // namespace ivra::keys
