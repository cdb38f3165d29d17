// The shell reloads the page once when its web process has ended abnormally,
// with this query in the address, so that the page can tell the user.
export const PAGE_RELOADED_MARK = "?reloaded-after-crash";

export const PAGE_RELOADED_MESSAGE = "The page stopped unexpectedly and was reloaded";

// True once for a page that the shell reloaded; the mark is taken out of the
// address so that it does not outlive this page.
export function takePageReloadedMark(): boolean {
  if (window.location.search !== PAGE_RELOADED_MARK) return false;
  history.replaceState(history.state, "", window.location.pathname + window.location.hash);
  return true;
}
