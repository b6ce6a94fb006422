export type Kind = 'video' | 'audio' | 'live';
export type ItemStatus = 'queued' | 'running' | 'done' | 'failed' | 'canceled';

export interface Item {
  id: string;
  source_url: string;
  title: string;
  author: string;
  thumbnail: string;
  platform: string;
  kind: Kind;
  quality: string;
  status: ItemStatus;
  file_path: string | null;
  size_bytes: number | null;
  error: string | null;
  created_at: number;
  updated_at: number;
}

export type Phase = 'preparing' | 'connecting' | 'recording' | 'reconnecting' | 'downloading' | 'audio' | 'processing';

export interface Progress {
  phase: Phase;
  downloaded: number;
  total: number | null;
  speed_bps: number;
  elapsed_secs: number | null;
}

export interface ProgressEvent {
  item: Item;
  progress: Progress | null;
}

export interface Settings {
  output_dir: string;
  max_concurrent: number;
  [other: string]: unknown;
}

/** The answer of "video_info" plus the link that was probed. */
export interface Preview {
  title: string;
  author: string | null;
  thumbnail: string | null;
  platform: string;
  is_live: boolean;
  url: string;
  [other: string]: unknown;
}

export type StartKind = 'video' | 'audio' | 'live';
