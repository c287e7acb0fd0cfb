export const part = "fourth";
