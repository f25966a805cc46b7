// The preview table of this build: every picture of the generated "firmware-previews" folder,
// addressed by its content-hashed asset path, and the key of the USB extended-screen firmware
// from the shared app key table.
import { usb_screen_key as screenKey } from '../../app_keys.json';
import pictures from 'virtual:firmware-previews';
import { keyList, pickPreview } from './previews.js';

export const PREVIEW_TABLE = Object.freeze({ ...pictures });
export const PREVIEW_KEYS = Object.freeze(keyList(PREVIEW_TABLE));
export const SCREEN_KEY = screenKey;

export function previewFor(item) {
  return pickPreview(item, PREVIEW_TABLE, PREVIEW_KEYS, SCREEN_KEY);
}
