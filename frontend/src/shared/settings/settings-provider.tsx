import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { brokerScopedKey } from '@/shared/api/broker-connection';
import { getTradingAccount } from '@/shared/api/get-trading-account';
import { createStore, useStore, type StoreApi } from '@/shared/lib/store';
import { isRecord, readJson, writeJson } from '@/shared/lib/storage';
import { optionChainViewStore, type OptionChainViewStore } from '@/shared/settings/option-chain-view';
import {
  defaultTradingSettings,
  getDefaultQuantity,
  getLotSize,
  normalizeTradingSettings,
  resetIdentity,
  roundToLotSize,
  type TradingSettings,
} from '@/shared/settings/trading-settings';

// Holds the trading settings for the page: loads and normalises them, saves every change after
// a short pause (per broker, and per user once the account is known), and binds them to the
// logged-in broker account.

export const SAVE_DELAY_MS = 500;
export const BIND_RETRY_MS = 2_000;
export const BIND_ATTEMPTS = 10;

const LOG_LOAD = '[SettingsContext] Failed to load settings:';
const LOG_SAVE = '[SettingsContext] Failed to save settings:';
const LOG_LOAD_USERS = '[SettingsContext] Failed to load per-user settings:';
const LOG_SAVE_USERS = '[SettingsContext] Failed to save per-user settings:';
const LOG_VIEW_READ = '[OptionChainViewPersistence] Failed to read stored view state:';
const LOG_VIEW_LEGACY = '[OptionChainViewPersistence] Failed to read legacy option chain settings:';
const LOG_VIEW_WRITE = '[OptionChainViewPersistence] Failed to write view state:';

const settingsKey = () => brokerScopedKey('tradingSettings');
const perUserKey = () => brokerScopedKey('tradingSettingsByUser');
const VIEW_KEY = 'optionChainView';
const LEGACY_KEY = 'tradingSettings';

function readPerUser(): Record<string, unknown> {
  const v = readJson(perUserKey(), LOG_LOAD_USERS);
  return isRecord(v) ? { ...v } : {};
}

function loadInitial(userId: string | null): TradingSettings {
  const stored = readJson(settingsKey(), LOG_LOAD);
  const base = stored === undefined ? defaultTradingSettings() : normalizeTradingSettings(stored);
  return resetIdentity(base, userId);
}

export interface SettingsApi {
  settings: TradingSettings;
  updateSettings: (patch: Partial<TradingSettings>) => void;
  resetSettings: () => void;
  getLotSize: (index: string) => number;
  getDefaultQuantity: (index: string) => number;
  roundToLotSize: (quantity: number, index: string) => number;
}

const SettingsContext = createContext<StoreApi<TradingSettings> | null>(null);

export interface SettingsProviderProps {
  authenticatedUserId: string | null;
  children: ReactNode;
  /** Test seam: the option-chain view store to persist. */
  viewStore?: OptionChainViewStore;
}

export function SettingsProvider({
  authenticatedUserId,
  children,
  viewStore = optionChainViewStore,
}: SettingsProviderProps) {
  const [store] = useState(() => createStore<TradingSettings>(() => loadInitial(authenticatedUserId)));
  const previousUser = useRef(authenticatedUserId);

  // Save 500 ms after the last change.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const save = () => {
      const settings = { ...store.getState(), optionChain: viewStore.getState() };
      writeJson(settingsKey(), settings, LOG_SAVE);
      if (settings.userId) {
        const map = readPerUser();
        map[settings.userId] = settings;
        writeJson(perUserKey(), map, LOG_SAVE_USERS);
      }
    };
    const unsubscribe = store.subscribe(() => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        save();
      }, SAVE_DELAY_MS);
    });
    return () => {
      unsubscribe();
      if (timer) {
        clearTimeout(timer);
        save();
      }
    };
  }, [store, viewStore]);

  // Identity reset when the user changes, then the account binding.
  useEffect(() => {
    if (previousUser.current !== authenticatedUserId) {
      previousUser.current = authenticatedUserId;
      store.setState(resetIdentity(store.getState(), authenticatedUserId), true);
    }
    if (!authenticatedUserId) return;
    const userId = authenticatedUserId;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let attempts = 0;
    const attempt = async () => {
      attempts++;
      try {
        const account = await getTradingAccount();
        if (cancelled) return;
        if (account.success && account.userId === userId) {
          const map = readPerUser();
          const current = store.getState();
          if (current.userId && current.userId !== userId) map[current.userId] = { ...current };
          const own = map[userId];
          const next: TradingSettings = {
            ...(own === undefined ? defaultTradingSettings() : normalizeTradingSettings(own)),
            accountType: 'client',
            clientIds: [userId],
            defaultClientId: userId,
            clientId: userId,
            userId,
            positionsClientFilter: 'ALL',
          };
          map[userId] = next;
          writeJson(perUserKey(), map, LOG_SAVE_USERS);
          store.setState(next, true);
          return;
        }
      } catch (err) {
        if (cancelled) return;
        console.debug('[SettingsContext] Account info not ready yet:', err);
      }
      if (attempts < BIND_ATTEMPTS) timer = setTimeout(() => void attempt(), BIND_RETRY_MS);
    };
    void attempt();
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
    };
  }, [authenticatedUserId, store]);

  // The option-chain view choices follow the bound user.
  const boundUser = useStore(store, (s) => s.userId);
  useEffect(() => {
    if (!boundUser) return;
    const views = readJson(VIEW_KEY, LOG_VIEW_READ);
    const saved = isRecord(views) ? views[boundUser] : undefined;
    if (saved !== undefined) {
      viewStore.setState(saved);
    } else {
      const legacy = readJson(LEGACY_KEY, LOG_VIEW_LEGACY);
      if (isRecord(legacy) && isRecord(legacy.optionChain)) viewStore.setState(legacy.optionChain);
    }
    return viewStore.subscribe((state) => {
      const current = readJson(VIEW_KEY, LOG_VIEW_READ);
      const map = isRecord(current) ? { ...current } : {};
      map[boundUser] = state;
      writeJson(VIEW_KEY, map, LOG_VIEW_WRITE);
    });
  }, [boundUser, viewStore]);

  return <SettingsContext.Provider value={store}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsApi {
  const store = useContext(SettingsContext);
  if (!store) throw new Error('useSettings must be used within a SettingsProvider');
  const settings = useStore(store, (s) => s);
  return useMemo(
    () => ({
      settings,
      updateSettings: (patch) => store.setState(patch),
      resetSettings: () => store.setState(defaultTradingSettings(), true),
      getLotSize: (index) => getLotSize(settings, index),
      getDefaultQuantity: (index) => getDefaultQuantity(settings, index),
      roundToLotSize: (q, index) => roundToLotSize(settings, q, index),
    }),
    [settings, store],
  );
}
