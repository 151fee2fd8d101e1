// Every core operation the page calls, with its arguments and result. The bridge client is
// typed from this list, so a call with the wrong arguments does not compile.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// What a memory action answers: the records it named or changed, as stored after it, and the
// memory's counts.
export interface MemoryChanges {
  memoryRecords: Json[];
  continuityMetrics: Json;
  updatedAt: number;
}

export interface ScreenInfo {
  name: string;
  lazy: boolean;
  path: string | null;
  titleKey: string | null;
  headerShown: boolean;
  modal: boolean;
  surface: string;
}

export interface TabInfo {
  name: string;
  labelKey: string;
  icon: string;
}

export interface WebLayout {
  isWeb: boolean;
  viewportWidth: number;
  isDesktop: boolean;
  isTablet: boolean;
  isDesktopWeb: boolean;
  isTabletWeb: boolean;
  isLargeWeb: boolean;
  desktopGutter: number;
  narrowFormMaxWidth: number;
  standardContentMaxWidth: number;
  wideWorkspaceMaxWidth: number;
  workspaceGap: number;
  desktopSidebarWidth: number;
  railWidth: number;
  cardRadius: number;
  sectionGap: number;
}

export interface AppTheme {
  name: string;
  brand: string;
  brandForMode: string;
  gradient: string[];
  pageBg: string;
  cardBg: string;
  cardBgElevated: string;
  cardBgMuted: string;
  cardBgOverlay: string;
  border: string;
  pureBlackEnabled: boolean;
  chipBg: string;
  chipBorder: string;
  chipText: string;
  chipSelectedBg: string;
  chipSelectedText: string;
  textPrimary: string;
  textSecondary: string;
  textMuted: string;
  textOnBrand: string;
  divider: string;
}

export interface AppearanceState {
  themeMode: string;
  isDarkMode: boolean;
  themeName: string;
  textSize: string;
  scale: number;
  celebrationStyle: string;
  availableCelebrationStyles: string[];
}

export interface LanguageOption {
  code: string;
  label: string;
  english: string;
}

// Counts, timings and glyphs of one celebration style; which fields are present depends on it.
export interface CelebrationRules {
  draws?: boolean;
  endAfterMs?: number;
  count?: number;
  glyphs?: string[];
  origin?: { x: string; y: number };
  explosionSpeedMs?: number;
  fallSpeedMs?: number;
  fadeOut?: boolean;
  fallback?: CelebrationRules;
  startY?: number;
  endYBelowBottom?: number;
  durationMs?: [number, number];
  drift?: number;
  size?: [number, number];
  startEveryMs?: number;
  staggerMs?: number;
  endAfterLongestMs?: number;
  heightRange?: [number, number];
  rise?: number;
  scale?: [number, number];
  startBelowBottom?: number;
  endHeight?: number;
  delayEachMs?: number;
  endAfterLastMs?: number;
  centerHeight?: number;
  radius?: [number, number];
}

export interface LockupOptions {
  variant?: string;
  appearance?: "dark" | "light";
  title?: string;
  forceMaker?: boolean;
}

export interface Lockup {
  kind: "product" | "maker";
  title: string;
  titleStyle: { fontWeight: string; letterSpacing: number; color: string; fontSize: number };
  verticalInset: number;
  gap: number;
  image?: { width: number; height: number };
  logo?: {
    size: number;
    color: string;
    heartColor: string;
    heartSize: number;
    heartBadge: { circle: number; border: number; fill: string; heartSize: number };
  };
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | "system";
  text: string;
  ts: number;
  imageUri?: string;
  [field: string]: Json | undefined;
}

export type ThreadEntry = { id: string } & { [field: string]: Json };

export interface ThreadListItem {
  entry: ThreadEntry;
  title: string;
  line: string;
  chip: string | null;
  longSummary: string;
}

export interface OpenedChatThread {
  threadId: string;
  entry: ThreadEntry | null;
  messages: ChatMessage[];
  topicKey: string;
  topicTitle: string;
  normalizedTopicKey: string;
  structured: boolean;
  reaction: "up" | "down" | null;
  seeded: boolean;
}

export interface StarterSet {
  topicKey: string;
  timeBucket: string;
  cacheKey: string;
  starters: string[];
  fromCache: boolean;
  needsRefinement: boolean;
}

export interface ChatTopic {
  key: string;
  title: string;
  desc: string;
  icon: string;
  lib: string;
  color: string;
  interestLabel?: string;
  hiddenFromPicker?: boolean;
}

export interface GuidedEntry {
  id: string;
  title: string;
  summary: string;
  methodLabel: string;
  steps: number;
  topicKey: string;
  launchMessage: string;
  threadId: string | null;
}

export interface EarlierThread {
  threadId: string;
  title: string;
  summary: string;
  updatedAt: number;
}

export interface ChatHome {
  threadCount: number;
  continue: {
    threadId: string;
    title: string;
    line: string;
    program: boolean;
    topicKey: string;
    topicTitle: string;
  } | null;
  guided: GuidedEntry[];
  topics: (ChatTopic & { chip: "program" | "continue" | null; threads: EarlierThread[] })[];
  showImportCard: boolean;
}

export type ChatTone = "gentle" | "calm" | "proud" | "energizing";

export interface PersonaSliders {
  warmth: number;
  directness: number;
  structure: number;
  brevity: number;
}

export interface ChatPersona {
  preset: string;
  sliders: PersonaSliders;
}

export interface ChatContextSettings {
  tone: ChatTone;
  notes: string;
  boundaryIds: string[];
  persona: ChatPersona;
  presets: { id: string; label: string; prompt: string; sliders: PersonaSliders }[];
  boundaries: { id: string; label: string }[];
  recentUpdates: string[];
}

export interface ChatActionOutcome {
  message: ChatMessage | null;
  available: boolean;
}

export interface MemoryPreviewItem {
  id: string;
  key: string;
  text: string;
  scope: "thread" | "global";
  priority: string;
  canRememberAcrossChats: boolean;
  canTogglePin: boolean;
}

export interface MemoryPreview {
  summary: string;
  items: MemoryPreviewItem[];
  updatedAt: number;
}

export interface RecapCard {
  title: string;
  summary: string;
  insight: string;
  nextStep: string;
  rememberLine: string;
}

export interface StructuredSessionCard {
  title: string;
  methodBadge: string | null;
  stage: string;
  stageLabel: string;
  position: number;
  total: number;
  headerRight: string;
  chipRowHeading: string;
  details: { [field: string]: Json };
  recapCard: RecapCard | null;
}

export interface StructuredSessionView {
  state: { [field: string]: Json };
  chips: string[];
  cardPrefs: { collapsed: boolean; manual: boolean; autoExpandedOnce: boolean };
  expanded: boolean;
  card: StructuredSessionCard | null;
}

export type ChatRouteParams = { [field: string]: string };

export interface Operations {
  "store.getItem": { params: [key: string]; result: string | null };
  "store.setItem": { params: [key: string, value: string]; result: null };
  "store.removeItem": { params: [key: string]; result: null };
  "store.multiGet": { params: [keys: string[]]; result: [string, string | null][] };
  "store.multiSet": { params: [pairs: [string, string][]]; result: null };
  "store.multiRemove": { params: [keys: string[]]; result: null };
  "store.getAllKeys": { params: []; result: string[] };

  "frame.registerAppOpen": { params: []; result: null };
  "frame.markFirstPaint": { params: []; result: number | null };
  "frame.resumePendingInvites": {
    params: [route: string, uid: string | null];
    result: { screen: string; params: { code: string; source: string } }[];
  };
  "frame.trackAnalyticsEvent": { params: [name: string, params: { [key: string]: Json }]; result: null };
  "frame.useResolvedInitialRoute": { params: []; result: { initialRoute: string; ready: boolean } };
  "frame.prepareLaunch": { params: []; result: { target: string; onboarded: boolean } };
  "frame.finishLaunch": { params: [target: string, skipOnboarding: string]; result: string };
  "frame.getScreens": { params: []; result: { screens: ScreenInfo[]; tabs: TabInfo[] } };
  "frame.resolveUrlPath": {
    params: [url: string];
    result: { screen: string; params: { [key: string]: string } } | null;
  };
  "frame.buildUrlPath": { params: [screen: string, params: { [key: string]: Json }]; result: string };
  "frame.getIvraWebRouteSurface": { params: [route: string]; result: string };
  "frame.useIvraWebLayout": { params: [width: number]; result: WebLayout };
  "frame.getIvraPlatformCapabilities": {
    params: [facilities: { speech: boolean; share: boolean }];
    result: { isWeb: boolean; capabilities: { [id: string]: Json } };
  };

  "frame.getTranslationTable": { params: [locale: string]; result: { [key: string]: Json } };
  "frame.getSavedLanguage": { params: []; result: string | null };
  "frame.setLocale": { params: [code: string]; result: Json };
  "frame.buildAppTheme": { params: [presetName: string, dark: boolean]; result: AppTheme };
  "frame.getAppearance": { params: []; result: AppearanceState };
  "frame.getLocale": { params: []; result: string };
  "frame.saveLanguage": { params: [code: string]; result: null };
  "frame.getDeviceLanguages": { params: []; result: string[] };
  "frame.getLanguagesSorted": { params: [currentCode: string, query: string]; result: LanguageOption[] };
  "frame.openLanguageScreen": {
    params: [];
    result: { selected: string | null; device: { code: string; supported: boolean; label: string } };
  };
  "frame.setThemeMode": { params: [mode: string]; result: string };
  "frame.toggleDarkMode": { params: [on: boolean]; result: string };
  "frame.setTextSize": { params: [size: string]; result: { size: string; scale: number } };
  "frame.getCelebrationStyles": { params: []; result: { [style: string]: CelebrationRules } };
  "frame.setCelebrationStyle": { params: [style: string]; result: string };
  "frame.getLockup": { params: [options: LockupOptions]; result: Lockup };

  "account.hasFirebaseConfig": { params: []; result: boolean };
  "account.uploadUserProfileAvatarFromUri": {
    params: [upload: { userId: string; uri: string; contentType?: string }];
    result: { downloadUrl: string; storagePath: string };
  };
  "account.uploadUserAttachmentFromUri": {
    params: [upload: { userId: string; uri: string; kind: string; entryId: string; contentType?: string }];
    result: { downloadUrl: string; storagePath: string };
  };
  "conversation.takeFirstChatCelebration": { params: []; result: boolean };
  "account.getAuthState": {
    params: [];
    result: { user: Json; initializing: boolean; isConfigured: boolean; syncReadiness: Json };
  };
  "conversation.loadThreadList": { params: [filter: string]; result: ThreadListItem[] };
  "conversation.searchThreads": { params: [query: string, filter: string]; result: ThreadListItem[] };
  "conversation.renameThread": { params: [threadId: string, title: string]; result: null };
  "conversation.archiveThread": { params: [threadId: string]; result: null };
  "conversation.restoreThread": { params: [threadId: string]; result: null };
  "conversation.deleteThread": { params: [threadId: string]; result: null };
  "conversation.loadThreadMessages": { params: [threadId: string]; result: ChatMessage[] };
  "conversation.setThreadReaction": { params: [threadId: string, value: "up" | "down"]; result: Json };
  "conversation.trackIvraSessionStart": { params: [topicKey: string]; result: { isReopen: boolean } };
  "conversation.trackIvraSessionEnd": {
    params: [options: { topicKey: string; hadFirstReply: boolean; userFollowedUpAfterFirst: boolean }];
    result: { dropOffRecorded: boolean };
  };
  "conversation.classifyIvraTextSentiments": { params: [texts: string[]]; result: ("positive" | "negative" | "neutral")[] };
  "conversation.trackIvraSatisfaction": { params: [options: { topicKey: string; reaction: "up" | "down" }]; result: null };
  "conversation.getIvraPromptTuning": { params: [topicKey: string]; result: string };
  "conversation.listSpeechVoices": { params: []; result: { identifier: string; name: string; language: string }[] };
  "conversation.speakText": { params: [text: string, voiceId: string]; result: null };
  "conversation.stopSpeaking": { params: []; result: null };
  "conversation.sendMessage": {
    params: [message: { threadId: string; text: string; topicKey?: string; topicTitle?: string; imageUri?: string }];
    // `replyError`: the message was kept, but no reply could be made or kept.
    result: {
      threadId: string;
      userMessage: ChatMessage | null;
      reply: ChatMessage | null;
      replyError?: { code: string; message: string };
    };
  };
  "conversation.openIvraChatThread": { params: [route: { [field: string]: Json }]; result: OpenedChatThread };
  "conversation.deleteIvraChatMessage": { params: [threadId: string, messageId: string]; result: ChatMessage[] };
  "conversation.resolveIvraPromptAidsMode": { params: [threadId: string]; result: "auto" | "show" | "hide" };
  "conversation.setIvraPromptAidsMode": { params: [mode: "auto" | "show" | "hide"]; result: null };
  "conversation.shouldShowIvraFeedbackPrompt": { params: [threadId: string]; result: boolean };
  "conversation.buildIvraConversationStarters": {
    params: [request: { topicKey: string; topicTitle: string }];
    result: StarterSet;
  };
  "conversation.refineIvraConversationStarters": {
    params: [request: { topicKey: string; topicTitle: string }];
    result: StarterSet;
  };
  "conversation.loadIvraChatHome": { params: []; result: ChatHome };
  "conversation.openIvraTopic": {
    params: [topicKey: string, options: { [field: string]: Json }];
    result: ChatRouteParams;
  };
  "conversation.takeIvraStartTopic": { params: []; result: ChatRouteParams | null };
  "conversation.loadIvraChatContextSettings": { params: [threadId: string]; result: ChatContextSettings };
  "conversation.saveIvraChatContextSettings": {
    params: [settings: { notes: string; boundaryIds: string[]; persona: { preset: string; sliders: { [name: string]: number } } }];
    result: Json;
  };
  "conversation.setIvraChatTone": { params: [tone: ChatTone]; result: null };
  "conversation.saveIvraChatPhoto": { params: [dataUrl: string]; result: { imageUri: string; name: string } };
  "conversation.translateIvraLatestMessage": { params: [threadId: string]; result: ChatActionOutcome };
  "conversation.createIvraChatActionPlan": { params: [threadId: string]; result: ChatActionOutcome };
  "conversation.loadIvraChatMemoryPreview": {
    params: [threadId: string, options: { topicKey?: string; topicTitle?: string }];
    result: MemoryPreview;
  };
  "conversation.hideIvraThreadMemory": { params: [threadId: string, text: string]; result: string[] };
  "conversation.undoIvraRememberAcrossChats": { params: [key: string, previousRecord: Json]; result: Json };
  "conversation.openStructuredSession": { params: [threadId: string, topicKey: string]; result: StructuredSessionView };
  "conversation.toggleStructuredSessionCard": {
    params: [threadId: string, topicKey: string, collapsed: boolean];
    result: { collapsed: boolean; manual: boolean; autoExpandedOnce: boolean };
  };
  "conversation.getStructuredSessionCard": { params: [threadId: string, topicKey: string]; result: StructuredSessionCard | null };
  "memory.rememberIvraMemoryAcrossChats": {
    params: [text: string, options: { source?: string; sourceThreadId?: string }];
    result: {
      meta: MemoryChanges;
      previousMeta: MemoryChanges;
      record: { key: string; [field: string]: Json } | null;
      approved: boolean;
      pending: boolean;
    };
  };
  "memory.pinIvraContinuityMemory": { params: [text: string]; result: MemoryChanges };
  "memory.unpinIvraContinuityMemory": { params: [text: string]; result: MemoryChanges };
  "memory.forgetIvraContinuityMemory": { params: [text: string]; result: MemoryChanges };
}

export type Method = keyof Operations;
export type Params<M extends Method> = Operations[M]["params"];
export type ResultOf<M extends Method> = Operations[M]["result"];
