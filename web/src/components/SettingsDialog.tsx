import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { Check, Folder, Settings as Gear, X } from 'lucide-react';
import type { Settings } from '../lib/types';

const LIMITS = Array.from({ length: 10 }, (_, i) => String(i + 1));

export function SettingsDialog({
  settings,
  onSave,
  onChooseFolder,
  onClose,
  children,
}: {
  settings: Settings;
  onSave: (settings: Settings) => Promise<boolean>;
  onChooseFolder: () => Promise<string | null | undefined>;
  onClose: () => void;
  /** Drawn inside the dialog, above its backdrop: the page's toasts while it is open. */
  children?: ReactNode;
}) {
  // An editable copy; the stored record changes only through a save.
  const [form, setForm] = useState<Settings>(() => ({ ...settings }));
  const dialog = useRef<HTMLDialogElement>(null);

  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    // The dialog goes away by being taken out of the page, which leaves the
    // focus nowhere; it goes back to what had it when the dialog opened (the gear).
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (typeof element.showModal === 'function' && !element.open) element.showModal();
    else element.setAttribute('open', '');
    return () => {
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  const browse = async () => {
    const chosen = await onChooseFolder();
    if (typeof chosen === 'string' && chosen !== '') setForm((prev) => ({ ...prev, output_dir: chosen }));
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (await onSave(form)) onClose();
  };

  return (
    <dialog
      ref={dialog}
      aria-labelledby="settings-title"
      className="card-brutal w-[calc(100%-2rem)] max-w-lg border-4 p-0 backdrop:bg-black/60"
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
      onClose={onClose}
    >
      {children}
      <form onSubmit={(event) => void submit(event)}>
        <div className="flex items-center justify-between border-b-4 border-black bg-[#facc15] px-5 py-3">
          <h2 id="settings-title" className="flex items-center gap-2 font-black uppercase tracking-wider">
            <Gear className="w-5 h-5" />
            Settings
          </h2>
          <button type="button" className="btn-brutal-neutral border-2 p-1" title="Close settings" aria-label="Close settings" onClick={onClose}>
            <X className="w-4 h-4" />
          </button>
        </div>
        <div className="space-y-5 p-5">
          <div>
            <label htmlFor="folder" className="mb-2 block text-xs font-black uppercase tracking-wider">
              Download folder
            </label>
            <div className="flex flex-col gap-2 sm:flex-row">
              <input
                id="folder"
                name="folder"
                type="text"
                className="input-brutal py-2 text-xs"
                dir="auto"
                spellCheck={false}
                value={form.output_dir}
                onChange={(event) => {
                  const value = event.target.value;
                  setForm((prev) => ({ ...prev, output_dir: value }));
                }}
              />
              <button type="button" className="btn-brutal shrink-0 whitespace-nowrap px-3 py-2 text-xs" onClick={() => void browse()}>
                <Folder className="w-4 h-4" />
                Browse...
              </button>
            </div>
          </div>
          <div>
            <label htmlFor="concurrent" className="mb-2 block text-xs font-black uppercase tracking-wider">
              Downloads at the same time
            </label>
            <select
              id="concurrent"
              name="concurrent"
              className="input-brutal text-sm"
              value={String(form.max_concurrent)}
              onChange={(event) => {
                const value = Number(event.target.value);
                setForm((prev) => ({ ...prev, max_concurrent: value }));
              }}
            >
              {LIMITS.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
            <p className="mt-1 font-mono text-[11px] text-slate-600">Recordings always start at once.</p>
          </div>
          <button type="submit" className="btn-brutal-emerald w-full py-3">
            <Check className="w-5 h-5 stroke-[3]" />
            Save Settings
          </button>
        </div>
      </form>
    </dialog>
  );
}
