// The clipboard's text, for the Paste button and for pasting into a field.
import toast from 'react-hot-toast';
import { invoke } from './bridge';
import { cutTo, oneLine } from './fieldText';

/**
 * How long a read may take. The program that holds the clipboard answers in
 * a blink; one that hangs would otherwise leave the user waiting for nothing.
 */
export const CLIPBOARD_WAIT_MS = 3000;

export const CLIPBOARD_STUCK = 'Nothing was pasted: the clipboard did not answer. Copy it again, then paste.';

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
export async function clipboardText(): Promise<string> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<typeof TIMED_OUT>((done) => {
    timer = setTimeout(() => done(TIMED_OUT), CLIPBOARD_WAIT_MS);
  });
  const read = invoke<string | null>('plugin:clipboard|read_text').then(
    (text) => (typeof text === 'string' ? text : ''),
    () => '',
  );
  try {
    const answer = await Promise.race([read, late]);
    if (answer !== TIMED_OUT) return answer;
    toast.error(CLIPBOARD_STUCK, { id: 'clipboard-stuck' });
    return '';
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Pasting into a field (Ctrl+V, Shift+Insert, the context menu) goes through
 * the same read: the web view's own paste would read the clipboard the way
 * that can freeze the page. The text goes in where the caret is, as a paste
 * would put it: a one-line field drops its line breaks, and a field with a
 * length limit takes no more than fits.
 */
export function interceptPaste(root: Document = document): void {
  root.addEventListener('paste', (event) => {
    const field = event.target;
    if (!(field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement)) return;
    if (field.disabled || field.readOnly) return;
    event.preventDefault();
    void clipboardText().then((text) => {
      // The user has gone on elsewhere meanwhile: the paste is dropped.
      if (root.activeElement !== field || field.disabled) return;
      const start = field.selectionStart ?? field.value.length;
      const end = field.selectionEnd ?? start;
      const line = field instanceof HTMLInputElement ? oneLine(text) : text;
      const room = field.maxLength >= 0 ? field.maxLength - (field.value.length - (end - start)) : line.length;
      const piece = cutTo(line, room);
      if (piece === '') return;
      // As typed text, so the field's undo takes it back.
      if (root.execCommand('insertText', false, piece)) return;
      field.setRangeText(piece, start, end, 'end');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
  });
}
