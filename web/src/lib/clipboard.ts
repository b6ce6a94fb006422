// The clipboard's text for the Paste button.
import { invoke } from './bridge';

async function readOrEmpty(read: () => Promise<string | null | undefined>): Promise<string> {
  try {
    return (await read()) ?? '';
  } catch {
    return ''; // refused or unavailable counts as empty
  }
}

/**
 * The web view reads the clipboard only in the forms it knows: an owner that
 * offers nothing but X11's own text forms (UTF8_STRING, STRING), as many
 * terminals and command-line tools do, gives it nothing. When its read comes
 * back empty the shell reads the clipboard, which accepts those forms too.
 */
export async function clipboardText(): Promise<string> {
  const text = await readOrEmpty(() => navigator.clipboard.readText());
  if (text !== '') return text;
  return readOrEmpty(() => invoke<string | null>('plugin:clipboard|read_text'));
}
