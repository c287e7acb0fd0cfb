export const part = "third";
