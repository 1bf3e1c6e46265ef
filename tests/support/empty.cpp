// Keeps the support library non-empty while no helper sources exist.
