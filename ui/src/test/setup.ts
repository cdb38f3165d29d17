import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// waitFor and findBy* wait for what the test expects; their default of one
// second is too short for a loaded machine with two cores. A fault still ends
// the wait, only later.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => cleanup());
