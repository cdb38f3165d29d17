import type { editor } from "monaco-editor";

// The one option set of every code editor embedded in the page: no gutter, no
// minimap, no scrollbars, so that a small editor inside a node is all text.
export const compactEditorOptions: editor.IStandaloneEditorConstructionOptions = {
  lineNumbers: "off",
  minimap: { enabled: false, autohide: true },
  lineDecorationsWidth: 0,
  glyphMargin: false,
  scrollbar: { vertical: "hidden", horizontal: "hidden" },
  wordWrap: "off",
  lineNumbersMinChars: 0,
  overviewRulerLanes: 0,
  overviewRulerBorder: false,
  hideCursorInOverviewRuler: true,
  folding: false,
  scrollBeyondLastColumn: 0,
  find: {
    addExtraSpaceOnTop: false,
    autoFindInSelection: "never",
    seedSearchStringFromSelection: "never",
  },
};
