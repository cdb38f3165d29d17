// The bundled editor core: the same API as the package's main entry, without the
// languages that the page does not use.
declare module "monaco-editor/esm/vs/editor/edcore.main.js" {
  export * from "monaco-editor";
}
