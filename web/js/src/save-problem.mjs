// The lasting warning that changes do not reach the data file: the rules-event socket carries
// why ("saveError") until a save succeeds again.
/* global $ */
import { QuorvaneSocket } from './ws.mjs';

export const SAVE_PROBLEM_PREFIX = 'Changes cannot be saved: ';

export function showSaveProblem(reason) {
  const box = $('#save-problem');
  box.text(reason ? SAVE_PROBLEM_PREFIX + reason : '').toggleClass('is-hidden', !reason);
}

// For pages that need nothing else from the socket.
export function watchSaveProblem() {
  return new QuorvaneSocket('/api/sub', {
    onMessage: (ev) => showSaveProblem(ev.saveError || ''),
    onError: (socket) => socket.retryAfter(5000),
  }).connect();
}
