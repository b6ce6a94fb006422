import { describe, expect, it } from 'vitest';
import { MAX_LINK_LENGTH, oneLine, pastedLink, trimLink } from './fieldText';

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

describe('pastedLink', () => {
  it.each([
    ['https://a.test/ab\r\ncd\n', 'https://a.test/abcd'],
    ['\n  https://a.test/x  \n', 'https://a.test/x'],
    [' \n\u200b\n ', ''],
  ])('%j', (text, expected) => {
    expect(pastedLink(text)).toBe(expected);
  });

  it('never cuts a whole document: what is too long stays whole, to be refused', () => {
    const link = 'https://a.test/?q=' + 'a'.repeat(10 * 1024 * 1024);
    expect(pastedLink(link)).toBe(link);
    // blanks around a link within the bound do not count
    expect(pastedLink(' '.repeat(MAX_LINK_LENGTH * 2) + 'https://a.test/')).toBe('https://a.test/');
  });
});

describe('oneLine', () => {
  it('drops carriage returns and line feeds only', () => {
    expect(oneLine('a\r\nb\rc\nd\u2028e\tf')).toBe('abcd\u2028e\tf');
  });
});
