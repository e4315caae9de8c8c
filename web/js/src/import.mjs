// Import of an export file: the links open a file chooser, the chosen file is posted and the
// page starts again with what it brought.
/* global $ */
import { postFile } from './api.mjs';
import { notify } from './notice.mjs';

export function initImport() {
  const input = $('#import-file');
  $(document).on('click', '.import-link', (e) => {
    e.preventDefault();
    input.val('');
    input.trigger('click');
  });
  input.on('change', async () => {
    const file = input[0].files[0];
    if (!file) return;
    let answer = null;
    try {
      answer = await postFile('/import', 'data', file);
    } catch (e) {
      answer = null;
    }
    if (answer && answer.ok) {
      // Drop "#welcome" so that the page opens on the imported projects.
      window.location.assign(window.location.pathname);
      return;
    }
    notify('The file could not be imported: it is not a Quorvane export file.');
  });
}
