// When the page's effects run: on a task of their own right after a render, not after the next
// animation frame (Preact's default). Frames are held back in a hidden or minimised window, and
// by the page tests' paused clock; a flash that ends there must still restart the device poll.
import { options } from 'preact';

export function runEffectsAfterRender(win = window) {
  const channel = new win.MessageChannel();
  let queued = [];
  channel.port1.onmessage = () => {
    const due = queued;
    queued = [];
    for (const flush of due) flush();
  };
  options.requestAnimationFrame = (flush) => {
    queued.push(flush);
    if (queued.length === 1) channel.port2.postMessage(null);
  };
}
