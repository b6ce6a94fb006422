import { useEffect, useRef, useState, type FormEvent } from 'react';
import { CircleExclamationPoint, Clipboard, LoaderCircle, Search, Sparkles, X } from 'lucide-react';
import { clipboardText, textToPaste } from '../lib/clipboard';
import { MAX_LINK_LENGTH, trimLink } from '../lib/fieldText';
import { detectPlatform, SUPPORTED_PLATFORMS } from '../lib/platforms';
import { PlatformLogo } from './PlatformLogo';

export function UrlCard({
  onProbe,
  onClear,
  isProbing,
  probeError,
}: {
  onProbe: (url: string) => void;
  onClear: () => void;
  isProbing: boolean;
  probeError: string | null;
}) {
  const [text, setText] = useState('');
  const trimmed = trimLink(text);
  const detected = detectPlatform(text);
  const field = useRef<HTMLInputElement>(null);

  // The field and its buttons are disabled while a probe runs, which drops
  // the keyboard focus to the page's body; a screen reader would lose its
  // place. It goes back where it was once the answer is in, unless the user
  // has put it somewhere else meanwhile.
  const focusBeforeProbe = useRef<Element | null>(null);
  const probeFromHere = (url: string) => {
    focusBeforeProbe.current = document.activeElement;
    onProbe(url);
  };
  useEffect(() => {
    if (isProbing) return;
    const before = focusBeforeProbe.current;
    focusBeforeProbe.current = null;
    if (!(before instanceof HTMLElement) || before === document.body) return;
    const now = document.activeElement;
    if (now !== null && now !== document.body && now !== before) return;
    const usable = before.isConnected && !(before as HTMLButtonElement).disabled;
    (usable ? before : field.current)?.focus();
  }, [isProbing]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (trimmed !== '' && !isProbing) probeFromHere(trimmed);
  };

  const paste = async () => {
    // The whole field is the paste's room: the text it had is replaced.
    const pasted = textToPaste(await clipboardText(), MAX_LINK_LENGTH, 'link');
    if (pasted === '') return;
    setText(pasted);
    probeFromHere(pasted);
  };

  return (
    <section className="card-brutal border-4 bg-[#f8fafc] p-5">
      <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
        <label htmlFor="url" className="flex items-center gap-2 text-sm font-black uppercase">
          <Sparkles className="w-5 h-5 text-[#7c3aed]" />
          Paste video or livestream URL
        </label>
        {trimmed !== '' && (
          <div className={`badge-brutal ${detected.bgClass} ${detected.textColor}`} data-testid="detected-platform">
            <PlatformLogo slug={detected.slug} className="w-4 h-4" size={16} />
            {detected.name}
          </div>
        )}
      </div>
      <form className="flex flex-col gap-3 sm:flex-row" onSubmit={submit}>
        <div className="relative flex-1">
          <input
            ref={field}
            id="url"
            name="url"
            type="text"
            className="input-brutal pr-32 text-base font-semibold"
            value={text}
            maxLength={MAX_LINK_LENGTH}
            placeholder={'https://\u2026'}
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            disabled={isProbing}
            onChange={(event) => setText(event.target.value)}
          />
          <div className="absolute right-3 top-1/2 flex -translate-y-1/2 items-center gap-1">
            {text !== '' && !isProbing && (
              <button
                type="button"
                className="rounded p-1 hover:bg-slate-200"
                title="Clear input"
                aria-label="Clear input"
                onClick={() => {
                  setText('');
                  onClear();
                }}
              >
                <X className="w-4 h-4" />
              </button>
            )}
            <button
              type="button"
              className="flex items-center gap-1 rounded border border-slate-300 bg-white px-2 py-1 font-mono text-xs font-bold hover:bg-slate-200 disabled:cursor-not-allowed disabled:opacity-50"
              title="Paste from clipboard"
              disabled={isProbing}
              onClick={() => void paste()}
            >
              <Clipboard className="w-3.5 h-3.5" />
              Paste
            </button>
          </div>
        </div>
        <button
          type="submit"
          className="btn-brutal-primary min-w-[140px] whitespace-nowrap px-5 py-3 disabled:cursor-not-allowed disabled:opacity-50"
          disabled={trimmed === '' || isProbing}
        >
          {isProbing ? (
            <>
              <LoaderCircle className="w-5 h-5 animate-spin" />
              PROBING...
            </>
          ) : (
            <>
              <Search className="w-5 h-5 stroke-[3]" />
              FETCH INFO
            </>
          )}
        </button>
      </form>
      {probeError !== null && (
        <div role="alert" className="mt-3 flex items-start justify-between gap-3 rounded-lg border-2 border-black bg-red-100 px-3 py-2 font-mono text-xs font-bold text-red-700">
          <div className="flex min-w-0 items-start gap-2">
            <CircleExclamationPoint className="w-4 h-4 shrink-0" />
            <div dir="auto" className="break-words min-w-0" style={{ overflowWrap: 'anywhere' }}>
              {probeError}
            </div>
          </div>
          <button type="button" className="shrink-0 font-bold underline" onClick={onClear}>
            Dismiss
          </button>
        </div>
      )}
      <div className="mt-4 flex flex-wrap items-center gap-2 border-t-2 border-slate-200 pt-3 text-[11px]">
        <div className="font-bold uppercase text-slate-500">Supported:</div>
        {SUPPORTED_PLATFORMS.map((platform) => (
          <div
            key={platform.slug}
            className="flex select-none items-center gap-1 whitespace-nowrap rounded-md border-2 border-black bg-white px-2 py-0.5 font-extrabold shadow-[2px_2px_0px_0px_#000]"
          >
            <PlatformLogo slug={platform.slug} className="w-3.5 h-3.5" size={15} />
            {platform.name}
          </div>
        ))}
      </div>
    </section>
  );
}
