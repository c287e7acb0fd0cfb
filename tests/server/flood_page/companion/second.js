export const part = "second";
