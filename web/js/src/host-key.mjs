// The confirmation of a changed SSH host key: shows the new key's fingerprint and, when the
// user accepts it, asks the program to record that key (it refuses when the server presents
// another one by then).
/* global $ */
import { postJson } from './api.mjs';
import { notify } from './notice.mjs';
import { hostKeyConfirmText } from './text.mjs';

// Resolves true once the new key is recorded, false when the user declines or it fails.
export function confirmHostKey(hostKey) {
  const text = hostKeyConfirmText(hostKey);
  $('#host-key-confirm').remove();
  const modal = $(
    '<div class="modal is-active" id="host-key-confirm" role="alertdialog" aria-modal="true"' +
      ' aria-labelledby="hk-title" aria-describedby="hk-body">' +
      '<div class="modal-background"></div><div class="modal-card">' +
      '<header class="modal-card-head"><h2 class="modal-card-title" id="hk-title"></h2></header>' +
      '<section class="modal-card-body" id="hk-body"></section>' +
      '<footer class="modal-card-foot"><span class="fb-spacer"></span>' +
      '<button type="button" class="button" id="hk-cancel">Cancel</button>' +
      '<button type="button" class="button is-danger" id="hk-accept">Accept new key</button>' +
      '</footer></div></div>',
  );
  modal.find('#hk-title').text(text.title);
  for (const line of text.lines) {
    const p = $('<p class="block"></p>').text(line);
    if (line.includes(hostKey.fingerprint)) p.addClass('hk-fingerprint');
    modal.find('#hk-body').append(p);
  }
  $('body').append(modal);
  modal.find('#hk-cancel').trigger('focus');
  return new Promise((resolve) => {
    const done = (accepted) => {
      modal.remove();
      resolve(accepted);
    };
    modal.on('keydown', (e) => {
      if (e.key === 'Escape') done(false);
    });
    modal.find('#hk-cancel, .modal-background').on('click', () => done(false));
    modal.find('#hk-accept').on('click', async () => {
      modal.find('button').prop('disabled', true);
      let answer;
      try {
        answer = await postJson('/api/accept-host-key', {
          host: hostKey.host, port: hostKey.port, fingerprint: hostKey.fingerprint,
        });
      } catch (e) {
        answer = { ok: false, msg: 'The new key could not be recorded.' };
      }
      if (!answer.ok) notify(answer.msg || 'The new key could not be recorded.');
      done(Boolean(answer.ok));
    });
  });
}
