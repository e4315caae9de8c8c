// One line of news for the user, read out by screen readers, gone after a while.
/* global $ */
let timer = null;

export function notify(text, kind = 'is-danger') {
  const box = $('#notice');
  clearTimeout(timer);
  box.empty();
  if (!text) return;
  $('<div class="notification is-light"></div>').addClass(kind).text(text).appendTo(box);
  timer = setTimeout(() => box.empty(), 8000);
}
