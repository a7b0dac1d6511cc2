import { invoke, isDesktop, openChannel } from '@/shared/bridge/bridge';

// The update commands of the desktop program. Outside it each wrapper refuses at once.

export interface UpdateAppInfo {
  currentVersion: string;
  target: string;
  arch: string;
  updaterBaseUrl: string;
}

export interface UpdateVersionInfo {
  version: string;
  channel: string;
  enabled: boolean;
  notes: string | null;
  pubDate: string | null;
  platform: string;
  filename: string;
  url: string;
  size: number | null;
  sha256: string | null;
}

export interface UpdateVersionsResponse {
  currentVersion: string;
  latestStable: string | null;
  versions: UpdateVersionInfo[];
}

export interface UpdateStatus {
  available: boolean;
  currentVersion: string;
  version: string | null;
  date: string | null;
  body: string | null;
  target: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const UPDATES_DESKTOP_ONLY = 'Updates are available only in the desktop app';

function requireDesktop(): void {
  if (!isDesktop()) throw new Error(UPDATES_DESKTOP_ONLY);
}

export async function readAppInfo(): Promise<UpdateAppInfo> {
  requireDesktop();
  return invoke<UpdateAppInfo>('updates_app_info');
}

export async function listVersions(): Promise<UpdateVersionsResponse> {
  requireDesktop();
  return invoke<UpdateVersionsResponse>('updates_list_versions');
}

export async function checkForUpdate(targetVersion?: string | null): Promise<UpdateStatus> {
  requireDesktop();
  return invoke<UpdateStatus>('updates_check', { targetVersion: targetVersion ? targetVersion : null });
}

/** Installs `version`; each progress message goes to `onEvent`. On success the app restarts. */
export async function installUpdate(version: string, onEvent: (event: DownloadEvent) => void): Promise<void> {
  requireDesktop();
  const channel = openChannel((payload) => onEvent(payload as DownloadEvent));
  try {
    await invoke<null>('updates_install', { targetVersion: version, onEvent: channel.arg });
  } finally {
    channel.close();
  }
}
