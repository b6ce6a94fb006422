// What a one-line text field keeps of the text put into it, and what of the
// link field's text is probed.

/**
 * The most the link field holds. Common web servers refuse a request line
 * longer than 8 KiB, so no longer link could be fetched anyway; a paste of a
 * whole document is refused here instead of travelling on to the backend.
 */
export const MAX_LINK_LENGTH = 8192;

/** A one-line field drops line breaks from what it takes in, as the field's own value rules do. */
export function oneLine(text: string): string {
  return text.replace(/[\r\n]/g, '');
}

// Blanks, and characters that show nothing (zero-width spaces and joiners,
// direction marks, the byte-order mark, soft hyphens): copied along with a
// link from a web page or a chat they are invisible in the field, yet they
// would make the backend see another link.
const INVISIBLE = /^[\s\p{Cf}]$/u;

function invisibleAt(text: string, index: number): boolean {
  const point = text.codePointAt(index);
  return point !== undefined && INVISIBLE.test(String.fromCodePoint(point));
}

/** The link text without blanks and invisible characters at either end. */
export function trimLink(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && invisibleAt(text, start)) start += text.codePointAt(start)! > 0xffff ? 2 : 1;
  while (end > start) {
    const low = text.charCodeAt(end - 1);
    const width = end - 2 >= start && low >= 0xdc00 && low <= 0xdfff ? 2 : 1;
    if (!invisibleAt(text, end - width)) break;
    end -= width;
  }
  return text.slice(start, end);
}

/**
 * What a field takes from a paste: the link field one line without blanks
 * and invisible characters at its ends, which a link never has; any other
 * one-line field one line, as it came (a folder's name may end in a blank);
 * a many-line field the text as it came.
 */
export type PasteRule = 'link' | 'line' | 'lines';

/**
 * What a paste puts into a field with `room` characters free, or null when
 * it does not fit. The paste is taken whole or not at all, since a link cut
 * short is another link; what is measured is what would go in. The Paste
 * button, Ctrl+V and a middle click all paste by this rule.
 */
export function pastedText(text: string, room: number, rule: PasteRule): string | null {
  const put = rule === 'lines' ? text : rule === 'line' ? oneLine(text) : trimLink(oneLine(text));
  return put.length <= room ? put : null;
}
