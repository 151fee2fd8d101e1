// The edit dialog's count: the text with its white space collapsed and trimmed, in UTF-16 units.
export const MIN_NEW_MEMORY_LENGTH = 12;

export function collapsedLength(text: string): number {
  return text.replace(/\s+/g, " ").trim().length;
}
