// Links that show a local folder, or a file inside its folder, in the desktop's file manager
// through "/api/open-folder". The program answers with an empty body once the file manager has
// been started and only logs a failure, so there is nothing to show but the wait.

// The request body for a link: {"file"} when it names a file, else {"folder"}; null when it
// names neither (a link without a local path).
export function openFolderBody(dataset) {
  const file = String(dataset.file ?? '').trim();
  if (file) return { file };
  const folder = String(dataset.folder ?? '').trim();
  if (folder) return { folder };
  return null;
}

export function openFolder(body) {
  return fetch('/api/open-folder', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }).then(() => {}, () => {});
}

// One click handler for every `a.open-folder` below `root`, present or added later.
export function initOpenFolderLinks(root = document) {
  root.addEventListener('click', (ev) => {
    const link = ev.target instanceof Element ? ev.target.closest('a.open-folder') : null;
    if (!link) return;
    ev.preventDefault();
    const body = openFolderBody(link.dataset);
    if (!body || link.getAttribute('aria-busy') === 'true') return;
    link.setAttribute('aria-busy', 'true');
    openFolder(body).then(() => link.removeAttribute('aria-busy'));
  });
}
