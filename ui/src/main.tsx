import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { StatusProvider } from "./StatusContext";
import "./styles.css";

function Root() {
  return (
    <StatusProvider>
      <App />
    </StatusProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
