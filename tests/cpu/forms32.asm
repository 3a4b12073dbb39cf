bits 32
%include "forms.inc"
