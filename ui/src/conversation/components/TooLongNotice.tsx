// The longest titles and searches the core accepts, in UTF-16 units (a JavaScript string's
// length), and the notice an input shows when a typed or pasted text is over its limit. Nothing is
// ever cut: the text stays as written and the action waits until it is short enough.
import { useAppTheme, useT, useTextSize } from "../../frame/providers";

export const TITLE_MAX_LENGTH = 200;
export const SEARCH_MAX_LENGTH = 500;
export const MEMORY_LINE_MAX_LENGTH = 2000;
export const FREE_TEXT_MAX_LENGTH = 4000;

export const isTooLong = (value: string, max: number) => value.length > max;

export function TooLongNotice({ value, max }: { value: string; max: number }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  if (!isTooLong(value, max)) return null;
  return (
    <p className="ivra-too-long" role="alert" style={{ color: theme.textPrimary, fontSize: scaleFont(13), margin: "6px 0" }}>
      {t("common.tooLong", { count: value.length, max })}
    </p>
  );
}
