import { createRoot } from 'preact/compat/client';
import { installBridge, invoke } from './bridge.js';
import { runEffectsAfterRender } from './effects.js';
import { readTheme, webStorage } from './helpers.js';
import App from './App.jsx';
import './styles.css';

// How long the first frame waits for the library: a quick answer is drawn with it (one layout,
// and no empty list shown first); a slower one arrives later like any other answer.
const FIRST_FRAME_WAIT_MS = 250;

// The host's callbacks (window.__Q880__) must exist before the first command goes out.
installBridge(window);
runEffectsAfterRender(window);
// The library is asked for at once, so the back end lists it while the page starts.
const firstLibrary = invoke('list_firmwares', { customDir: null });
// The theme is the page's background before the first frame too.
document.documentElement.setAttribute('data-theme', readTheme(webStorage()));

let started = false;
function start(initialLibrary) {
  if (started) return;
  started = true;
  createRoot(document.getElementById('root')).render(
    <App firstLibrary={firstLibrary} initialLibrary={initialLibrary} />,
  );
}
// A failed list is reported by the frame, which reads the same answer.
firstLibrary.then(start, () => start(null));
setTimeout(() => start(null), FIRST_FRAME_WAIT_MS);
