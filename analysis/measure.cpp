// Analysis of a record: measure (see the header).
