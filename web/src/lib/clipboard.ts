// The clipboard's text, for the Paste button and for pasting into a field.
import toast from 'react-hot-toast';
import { invoke } from './bridge';
import { MAX_LINK_LENGTH, pastedText, type PasteRule } from './fieldText';

/**
 * How long a read may take. The program that holds the clipboard answers in
 * a blink; one that hangs would otherwise leave the user waiting for nothing.
 */
export const CLIPBOARD_WAIT_MS = 3000;

export const CLIPBOARD_STUCK = 'Nothing was pasted: the clipboard did not answer. Copy it again, then paste.';

export const SELECTION_STUCK = 'Nothing was pasted: the selection did not answer. Select the text again, then paste.';

export const LINK_TOO_LONG = `Nothing was pasted or probed: a link can have at most ${MAX_LINK_LENGTH.toLocaleString('en-US')} characters.`;

/**
 * Where a paste takes its text from: the clipboard (Copy, then Paste or
 * Ctrl+V), or the text last selected anywhere, which a middle click pastes.
 */
export type PasteSource = 'clipboard' | 'selection';

const TIMED_OUT = Symbol('timed out');

/**
 * Read through the shell, never through the web view: the web view's own
 * read waits for the clipboard's owner with the whole page stopped, which
 * an owner that never answers turns into a frozen window for a minute. The
 * shell's read waits in the background, and it takes every form owners offer
 * text in (X11's UTF8_STRING and STRING as well as the text/plain types).
 * A refused or failed read counts as empty text; one that takes too long as
 * well, and the user is told.
 */
export async function clipboardText(source: PasteSource = 'clipboard'): Promise<string> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<typeof TIMED_OUT>((done) => {
    timer = setTimeout(() => done(TIMED_OUT), CLIPBOARD_WAIT_MS);
  });
  // The clipboard is the command's own default: it is asked with no arguments.
  const read = invoke<string | null>('plugin:clipboard|read_text', source === 'selection' ? { selection: 'primary' } : undefined).then(
    (text) => (typeof text === 'string' ? text : ''),
    () => '',
  );
  try {
    const answer = await Promise.race([read, late]);
    if (answer !== TIMED_OUT) return answer;
    toast.error(source === 'selection' ? SELECTION_STUCK : CLIPBOARD_STUCK, { id: 'clipboard-stuck' });
    return '';
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The text a paste puts into a field with `room` characters free (see
 * `pastedText`); when it does not fit, the user is told that nothing was
 * pasted, and the answer is empty.
 */
export function textToPaste(text: string, room: number, rule: PasteRule): string {
  const put = pastedText(text, room, rule);
  if (put !== null) return put;
  toast.error(LINK_TOO_LONG, { id: 'paste-too-long' });
  return '';
}

/** The link field is the input named "url"; every other field keeps its blanks. */
function pasteRuleOf(field: HTMLInputElement | HTMLTextAreaElement): PasteRule {
  if (field instanceof HTMLTextAreaElement) return 'lines';
  return field.name === 'url' ? 'link' : 'line';
}

/**
 * Pasting into a field (Ctrl+V, Shift+Insert, the context menu, a middle
 * click) goes through the same read: the web view's own paste would read the
 * clipboard the way that can freeze the page. The text goes in where the
 * caret is, by the field's rule: the link field's is the Paste button's.
 */
export function interceptPaste(root: Document = document): void {
  // The web view pastes the selected text when the middle button comes up,
  // within the handling of that same release: a paste that follows it before
  // anything else has run is the middle click's.
  let middleRelease = false;
  root.addEventListener(
    'mouseup',
    (event) => {
      if (event.button !== 1) return;
      middleRelease = true;
      setTimeout(() => {
        middleRelease = false;
      });
    },
    true,
  );
  root.addEventListener('paste', (event) => {
    const source: PasteSource = middleRelease ? 'selection' : 'clipboard';
    middleRelease = false;
    const field = event.target;
    if (!(field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement)) return;
    if (field.disabled || field.readOnly) return;
    event.preventDefault();
    void clipboardText(source).then((text) => {
      // The user has gone on elsewhere meanwhile: the paste is dropped.
      if (root.activeElement !== field || field.disabled) return;
      const start = field.selectionStart ?? field.value.length;
      const end = field.selectionEnd ?? start;
      const room = field.maxLength >= 0 ? field.maxLength - (field.value.length - (end - start)) : Infinity;
      const pasted = textToPaste(text, room, pasteRuleOf(field));
      if (pasted === '') return;
      // As typed text, so the field's undo takes it back.
      if (root.execCommand('insertText', false, pasted)) return;
      field.setRangeText(pasted, start, end, 'end');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
  });
}
