// The two flows that run once per page load beside the list loading: the
// hand-over of the earlier edition's web storage and the self-update.
import toast from 'react-hot-toast';
import { Channel, errorText, invoke } from './bridge';

const HISTORY_KEY = 'qmv_download_history';
const SETTINGS_KEY = 'qmv_desktop_settings';

/** Native Yes/No message box; true exactly when the user pressed Yes. */
export async function askYesNo(message: string, title: string, kind?: string): Promise<boolean> {
  const answer = await invoke('plugin:dialog|message', { message, title, kind, buttons: 'YesNo' });
  return answer === 'Yes';
}

let legacyImport: Promise<void> | null = null;

/** Runs the legacy import at most once per page load; later callers share its result. */
export function importLegacyOnce(): Promise<void> {
  if (!legacyImport) legacyImport = importLegacy();
  return legacyImport;
}

function isSet(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== '';
}

async function importLegacy(): Promise<void> {
  const history = localStorage.getItem(HISTORY_KEY);
  const settings = localStorage.getItem(SETTINGS_KEY);
  if (history === null && settings === null) return;

  const request: Record<string, string> = {};
  if (history !== null) request[HISTORY_KEY] = history;
  if (settings !== null) request[SETTINGS_KEY] = settings;
  const answer = await invoke('import_legacy', { json: JSON.stringify(request) });

  if (answer === true) {
    localStorage.removeItem(HISTORY_KEY);
    localStorage.removeItem(SETTINGS_KEY);
    return;
  }
  // The backend kept nothing: leave the old copy, but drop the credentials the
  // earlier edition stored in the clear.
  let parsed: unknown;
  try {
    parsed = JSON.parse(settings ?? '{}');
  } catch {
    return;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return;
  const record = parsed as Record<string, unknown>;
  if (!isSet(record.apiKey) && !isSet(record.deviceId)) return;
  delete record.apiKey;
  delete record.deviceId;
  localStorage.setItem(SETTINGS_KEY, JSON.stringify(record));
}

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
}

let updateStarted = false;

/** Checks for an update once per page load; `anyActive` is asked only after the download. */
export function checkForUpdate(anyActive: () => boolean): void {
  if (updateStarted) return;
  updateStarted = true;
  void runUpdate(anyActive);
}

async function runUpdate(anyActive: () => boolean): Promise<void> {
  let update: UpdateMetadata | null;
  try {
    update = await invoke<UpdateMetadata | null>('plugin:updater|check', { timeout: 15000 });
  } catch (error) {
    console.warn('Update check failed:', error);
    return;
  }
  if (update === null || update === undefined) return;

  let loadingId: string | undefined;
  try {
    const yes = await askYesNo(
      `Version ${update.version} is available (you have ${update.currentVersion}). Install it and restart the app?`,
      'Update available',
    );
    if (!yes) return;
    loadingId = toast.loading(`Downloading version ${update.version}\u2026`);
    // Progress messages arrive on the channel; nothing shows them.
    const bytesRid = await invoke('plugin:updater|download', { onEvent: new Channel(), rid: update.rid });
    if (anyActive()) {
      toast.error(
        'Update not installed: downloads or recordings are running. Restart the app when they are done to get it.',
        { id: loadingId },
      );
      return;
    }
    await invoke('plugin:updater|install', { updateRid: update.rid, bytesRid });
    await invoke('plugin:process|restart');
  } catch (error) {
    toast.error(`Update failed: ${errorText(error)}`, loadingId === undefined ? undefined : { id: loadingId });
  }
}
