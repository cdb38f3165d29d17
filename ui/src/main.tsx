import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";

function Root() {
  return null;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
