import { createContext } from "react";

// Whether the open flow has unsaved changes, for the trigger nodes. Handed to
// them when they are drawn, never stored in node data, so it is never saved.
export const UnsavedChangesContext = createContext(false);
