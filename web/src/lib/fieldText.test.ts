import { describe, expect, it } from 'vitest';
import { MAX_LINK_LENGTH, oneLine, pastedText, trimLink } from './fieldText';

describe('trimLink', () => {
  it.each([
    ['  https://a.test/x \t', 'https://a.test/x'],
    ['\u200bhttps://a.test/x\u200b', 'https://a.test/x'],
    ['\ufeff\u200e\u2066https://a.test/x\u2069\u200f\u00ad\u2060', 'https://a.test/x'],
    ['\u{e0001}https://a.test/x\u{e007f}', 'https://a.test/x'], // tag characters, outside the first plane
    ['https://a.test/\u200bx', 'https://a.test/\u200bx'], // only the ends
    ['https://a.test/\u{1f600}', 'https://a.test/\u{1f600}'],
    ['\u00a0\u3000 https://a.test/x\u2028', 'https://a.test/x'],
    ['\u200b \u200c', ''],
    ['', ''],
  ])('%j', (text, expected) => {
    expect(trimLink(text)).toBe(expected);
  });
});

describe('pastedText', () => {
  const link = (length: number) => 'https://a.test/?q=' + 'b'.repeat(length - 'https://a.test/?q='.length);
  it.each([
    ['https://a.test/ab\r\ncd\n', 100, 'https://a.test/abcd'],
    ['\n  https://a.test/x  \n', 100, 'https://a.test/x'],
    [' \n\u200b\n ', 100, ''],
    // what would go in is measured, not what was copied
    [` ${link(MAX_LINK_LENGTH)} `, MAX_LINK_LENGTH, link(MAX_LINK_LENGTH)],
    [`\u200b${link(MAX_LINK_LENGTH)}\r\n`, MAX_LINK_LENGTH, link(MAX_LINK_LENGTH)],
    [' '.repeat(MAX_LINK_LENGTH * 2) + 'https://a.test/', MAX_LINK_LENGTH, 'https://a.test/'],
    [link(MAX_LINK_LENGTH + 1), MAX_LINK_LENGTH, null],
    [' abc ', 3, 'abc'],
    [' abcd ', 3, null],
  ])('%j into room for %d', (text, room, expected) => {
    expect(pastedText(text, room, 'link')).toBe(expected);
  });

  // Only the link field trims: a folder's or a search's text keeps its blanks.
  it.each([
    ['/srv/My Folder ', 'line', 100, '/srv/My Folder '],
    [' x', 'line', 100, ' x'],
    ['\u200b/srv/a\r\nb\n', 'line', 100, '\u200b/srv/ab'],
    [' abc ', 'line', 4, null],
    [' a\nb ', 'lines', 5, ' a\nb '],
    [' a\nb ', 'lines', 4, null],
  ] as const)('%j into a %s field with room for %d', (text, rule, room, expected) => {
    expect(pastedText(text, room, rule)).toBe(expected);
  });

  it('never cuts a whole document: what is too long is refused', () => {
    expect(pastedText('https://a.test/?q=' + 'a'.repeat(10 * 1024 * 1024), MAX_LINK_LENGTH, 'link')).toBe(null);
  });
});

describe('oneLine', () => {
  it('drops carriage returns and line feeds only', () => {
    expect(oneLine('a\r\nb\rc\nd\u2028e\tf')).toBe('abcd\u2028e\tf');
  });
});
