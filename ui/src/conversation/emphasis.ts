// Simple emphasis inside one line: **bold** / __bold__ and *italic* / _italic_, markers hidden.
// Everything else stays plain text; nothing is ever read as markup.
export interface Segment {
  text: string;
  bold?: boolean;
  italic?: boolean;
}

const PATTERN = /(\*\*|__)(?=\S)([^\n]*?\S)\1|(\*|_)(?=\S)([^\n*_]*?\S)\3/g;

export function emphasisSegments(line: string): Segment[] {
  const segments: Segment[] = [];
  let last = 0;
  for (const match of line.matchAll(PATTERN)) {
    const at = match.index ?? 0;
    // An underscore inside a word (snake_case) is not a marker.
    if (match[3] === "_" && at > 0 && /\w/.test(line[at - 1])) continue;
    if (at > last) segments.push({ text: line.slice(last, at) });
    if (match[2] !== undefined) segments.push({ text: match[2], bold: true });
    else segments.push({ text: match[4], italic: true });
    last = at + match[0].length;
  }
  if (last < line.length) segments.push({ text: line.slice(last) });
  return segments;
}
