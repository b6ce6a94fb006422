import { useState, type FormEvent } from 'react';
import { Download, EighthNotes, ExternalLink, Film, Radio, SlidersVertical, User, Video, X } from 'lucide-react';
import { platformFromSlug } from '../lib/platforms';
import type { Preview, StartKind } from '../lib/types';
import { AUDIO_FORMAT_OPTIONS, OptionGroup, ThumbnailBox, ToggleButton, VIDEO_QUALITY_OPTIONS } from './common';
import { PlatformLogo } from './PlatformLogo';

export function PlaceholderCard({ isProbing }: { isProbing: boolean }) {
  return (
    <section className="card-brutal border-4 p-8 text-center" data-testid="placeholder">
      <h2 className="mb-2 text-lg font-black uppercase">{isProbing ? 'Looking at the link\u2026' : 'Ready for a link'}</h2>
      <p className="mx-auto max-w-md font-mono text-xs text-slate-500">
        Paste the link of a video or a livestream, then choose what to save. A livestream is recorded until you stop it.
      </p>
    </section>
  );
}

export function PreviewCard({ preview, onClear }: { preview: Preview; onClear: () => void }) {
  const platform = platformFromSlug(preview.platform);
  const live = preview.is_live === true;
  return (
    <section className="card-brutal border-4 p-5" data-testid="preview">
      <div className="mb-4 flex items-center justify-between gap-3 border-b-2 border-black pb-3">
        <div className="flex min-w-0 flex-wrap items-center gap-2">
          {live ? (
            <div className="badge-brutal bg-[#e11d48] text-white">
              <Radio className="w-3.5 h-3.5" />
              Live
            </div>
          ) : (
            <div className="badge-brutal bg-[#facc15] text-black">
              <Video className="w-3.5 h-3.5" />
              Media Detected
            </div>
          )}
          <div className={`badge-brutal min-w-0 max-w-full ${platform.bgClass} ${platform.textColor}`} data-testid="preview-platform">
            <PlatformLogo slug={platform.slug} className="w-4 h-4" size={16} />
            <div dir="auto" className="truncate">{platform.name}</div>
          </div>
        </div>
        <button
          type="button"
          className="btn-brutal-neutral shrink-0 border-2 p-1.5 hover:bg-red-100"
          title="Dismiss preview"
          aria-label="Dismiss preview"
          onClick={onClear}
        >
          <X className="w-4 h-4" />
        </button>
      </div>
      <div className="flex flex-col gap-5 sm:flex-row">
        <ThumbnailBox src={preview.thumbnail} kind={live ? 'live' : 'video'} className="w-full shrink-0 aspect-video shadow-[4px_4px_0px_0px_#000] sm:w-56" />
        <div className="min-w-0 flex-1">
          <h2 dir="auto" className="mb-3 line-clamp-3 break-words text-lg font-black leading-snug">
            {preview.title}
          </h2>
          <div className="flex flex-wrap items-center gap-2 font-mono text-xs font-bold text-slate-700">
            {preview.author ? (
              <div className="flex min-w-0 max-w-full items-center gap-1 rounded border border-black bg-slate-100 px-2 py-0.5" data-testid="preview-author">
                <User className="w-3.5 h-3.5 shrink-0 text-[#7c3aed]" />
                <div dir="auto" className="truncate" title={preview.author}>
                  {preview.author}
                </div>
              </div>
            ) : null}
            <a href={preview.url} target="_blank" rel="noreferrer" className="flex items-center gap-1 text-purple-700 hover:underline">
              Original Link
              <ExternalLink className="w-3.5 h-3.5" />
            </a>
          </div>
        </div>
      </div>
    </section>
  );
}

export function OptionsCard({
  preview,
  onStart,
}: {
  preview: Preview;
  onStart: (preview: Preview, kind: StartKind, quality: string) => void;
}) {
  const [what, setWhat] = useState<'video' | 'audio'>('video');
  const [quality, setQuality] = useState('max');
  const [format, setFormat] = useState('mp3');
  const live = preview.is_live === true;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (live) onStart(preview, 'live', 'live');
    else if (what === 'audio') onStart(preview, 'audio', format);
    else onStart(preview, 'video', quality);
  };

  return (
    <section className="card-brutal border-4 p-5" data-testid="options">
      <h2 className="mb-4 flex items-center gap-2 border-b-2 border-black pb-3 font-black uppercase">
        <SlidersVertical className="w-5 h-5 text-[#7c3aed]" />
        {live ? 'Recording' : 'Download'}
      </h2>
      <form className="space-y-5" onSubmit={submit}>
        {live ? (
          <p className="rounded-lg border-2 border-[#e11d48] bg-red-50 p-3 font-mono text-xs">
            Records the livestream until you press Stop or it ends, then saves it as an MP4. Recordings start at once, they do not wait in the queue.
          </p>
        ) : (
          <>
            <div role="group" aria-label="What to save" className="grid grid-cols-2 gap-3">
              <ToggleButton on={what === 'video'} onPress={() => setWhat('video')} className="px-3 py-3">
                <Film className="w-5 h-5" />
                Video + Audio
              </ToggleButton>
              <ToggleButton on={what === 'audio'} onPress={() => setWhat('audio')} className="px-3 py-3">
                <EighthNotes className="w-5 h-5" />
                Audio Only
              </ToggleButton>
            </div>
            {what === 'audio' ? (
              <OptionGroup label="Audio format" options={AUDIO_FORMAT_OPTIONS} value={format} onChange={setFormat} />
            ) : (
              <OptionGroup label="Video quality" options={VIDEO_QUALITY_OPTIONS} value={quality} onChange={setQuality} />
            )}
          </>
        )}
        {live ? (
          <button type="submit" className="btn-brutal w-full rounded-xl border-4 bg-[#e11d48] py-4 text-lg text-white shadow-[6px_6px_0px_0px_#000] hover:bg-[#be123c]">
            <Radio className="w-6 h-6" />
            START RECORDING
          </button>
        ) : (
          <button type="submit" className="btn-brutal w-full rounded-xl border-4 bg-[#10b981] py-4 text-lg shadow-[6px_6px_0px_0px_#000] hover:bg-[#059669]">
            <Download className="w-6 h-6 stroke-[3]" />
            START DOWNLOAD NOW
          </button>
        )}
      </form>
    </section>
  );
}
